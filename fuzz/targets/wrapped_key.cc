// Fuzz target: the wrapped-key decoder of the recipient ciphers. The input
// is a cipher byte (even: 3, odd: 4), then pieces as in the plug-in decode
// targets (a 16-bit length and that many bytes; 0xFFFF asks the cipher to
// ResetState). Each piece is read twice: from its key block on as a key
// block alone (its length, then the unwrap with the fuzz identity), and
// whole by the cipher's Decode, whose ring holds that identity. One ring
// per input, so that what one input unwraps does not open the next.
//
// Properties: a key block's length never reaches past the bytes there;
// unwrapping is the same both times it is asked; read as a host's key
// block (QCUnwrapKey) it opens nothing; Decode names its bytes
// when it succeeds; and however many pieces, the cipher makes no more key
// agreements than its bound.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "components/component.h"
#include "fuzz/fuzz_support.h"
#include "plugins/key_block.h"
#include "plugins/key_store.h"
#include "plugins/recipient_cipher.h"
#include "qcpack/recipients.h"

namespace qcfuzz {
namespace wrapped_key_target {

const qcpack::RecipientIdentity& Identity() {
  static const std::shared_ptr<const qcpack::RecipientIdentity> identity = [] {
    std::vector<std::shared_ptr<const qcpack::RecipientIdentity>> parsed;
    QCFUZZ_CHECK(qcpack::ParseIdentities(QString(FuzzIdentityText()), &parsed) == QC_KEY_TEXT_OK);
    return parsed.front();
  }();
  return *identity;
}

// The key block read alone, as the cipher reads the one of a first piece.
void UnwrapAlone(uint16_t cipher, const uint8_t* piece, size_t n) {
  if (n <= qcpack::kRecipientPieceHeaderSize) return;
  const uint8_t* block = piece + qcpack::kRecipientPieceHeaderSize;
  const size_t available = n - qcpack::kRecipientPieceHeaderSize;
  const uint32_t length = qcpack::KeyBlockLength(block, available);
  QCFUZZ_CHECK(length <= available);
  if (length == 0) return;
  QCFUZZ_CHECK(length == qcpack::KeyBlockSize(block[0]));
  const qcpack::KeyBlockUse use{qcpack::kRecipientPieceFormatVersion, cipher,
                                cipher == 3 ? EVP_aes_256_gcm() : EVP_chacha20_poly1305()};
  unsigned char a[qcpack::kFileKeySize], b[qcpack::kFileKeySize];
  const bool first = qcpack::UnwrapFileKey(use, block, length, Identity(), a);
  const bool second = qcpack::UnwrapFileKey(use, block, length, Identity(), b);
  QCFUZZ_CHECK(first == second);
  QCFUZZ_CHECK(!first || std::memcmp(a, b, sizeof a) == 0);
  // The same bytes as a host's key block: read within them, and a piece's
  // block never opens as one (the wrapping keys are made under another label).
  const int host = QCUnwrapKey(QString(FuzzIdentityText()), cipher, "fuzz host key", block, length, a);
  QCFUZZ_CHECK(host == QC_KEY_TEXT_NOT_OPENED);
  QCFUZZ_CHECK(QCUnwrapKey(QString(FuzzIdentityText()), cipher, "fuzz host key", block, available, a) ==
               (available == length ? QC_KEY_TEXT_NOT_OPENED : QC_KEY_TEXT_BAD_BLOCK));
}

}  // namespace wrapped_key_target

int FuzzWrappedKey(const uint8_t* data, size_t size) {
  using namespace wrapped_key_target;
  Reader in(data, size);
  const uint16_t cipher = (in.U8() & 1) == 0 ? 3 : 4;
  QCUnpackKeyRing ring;
  QCFUZZ_CHECK(ring.AddIdentity(QString(FuzzIdentityText())) == QC_KEY_TEXT_OK);
  QEnDecComponent c;
  if (c.Initialize(QString("ENC"), cipher) == 0) return 0;
  QEnDec* p = nullptr;
  if (c.AllocateEnDec(&p) != 0 || p == nullptr) return 0;
  p->Open(CODEC_MODE_UNPACK, QString());
  unsigned char* buffer = nullptr;
  uint32_t capacity = 0;
  if (p->IsOpen() && p->SetOption(QC_OPTION_UNPACK_KEY_RING, ring.Handle()) == 0 &&
      p->GetInputBuffer(&buffer, &capacity) == 0 && buffer != nullptr) {
    uint64_t agreements = 0;
    while (!in.Empty()) {
      const uint16_t want = in.U16();
      if (want == 0xFFFF) {
        p->ResetState();
        continue;
      }
      size_t n = 0;
      const uint8_t* at = in.Take(want < capacity ? want : capacity, &n);
      std::memcpy(buffer, at, n);
      UnwrapAlone(cipher, buffer, n);
      const uint64_t before = qcpack::KeyAgreementCount();
      QC_CODEC_DATA io = {0, nullptr, static_cast<uint32_t>(n), buffer};
      const int failed = p->Decode(&io);
      agreements += qcpack::KeyAgreementCount() - before;
      if (failed != 0) continue;
      QCFUZZ_CHECK(io.plainLength == 0 || io.plainData != nullptr);
      QCFUZZ_CHECK(io.plainLength <= qcpack::kRecipientMaxPlain);
      volatile unsigned sum = 0;
      for (uint32_t i = 0; i < io.plainLength; ++i) sum += io.plainData[i];
      (void)sum;
    }
    // Other threads agree too only in a multi-threaded host; the fuzzers
    // and the replay test run one input at a time.
    QCFUZZ_CHECK(agreements <= qcpack::kMaxKeyAgreementsPerCipher);
    p->Close();
  }
  c.FreeEnDec(p);
  return 0;
}

}  // namespace qcfuzz
