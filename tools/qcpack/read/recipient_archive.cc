#include "tools/qcpack/read/recipient_archive.h"

#include <qcpack/recipients.h>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/crc32c.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/crypto/archive_key_wrap.h"

namespace qcpack_cli {
namespace {

// The body length of a good key-block record at `at` of the `have`
// buffered bytes, or 0.
size_t GoodKeyBlockRecord(const unsigned char* p, size_t have, size_t at) {
  if (have < at + format::kFrameHead) return 0;
  p += at;
  const uint32_t length = Load32(p + 1);
  if (p[0] != format::kKeyBlock || length < format::kKeyBlockMin || length > format::kKeyBlockMax ||
      have - at < format::kFrameOverhead + length) {
    return 0;
  }
  if (Crc32c(0, p, format::kFrameHead + length) != Load32(p + format::kFrameHead + length)) return 0;
  return QCKeyBlockLength(p + format::kFrameHead, length) == length ? length : 0;
}

}  // namespace

int ReadKeyBlock(ArchiveInput& in, Console& console, std::vector<unsigned char>* keyBlock) {
  const size_t have = in.Fill(2 * (format::kFrameOverhead + format::kKeyBlockMax));
  if (in.failed()) {
    console.Error(in.error());
    return kExitError;
  }
  const unsigned char* p = in.data();
  size_t length = GoodKeyBlockRecord(p, have, 0);
  size_t first = 0;
  if (length == 0) {
    // The first copy's length may be what is damaged: the second stands
    // after a first of its own length, one of 64.
    for (size_t n = 1; n <= QC_MAX_RECIPIENTS && length == 0; ++n) {
      const size_t candidate = format::kKeyBlockMin + 48 * (n - 1);
      if (GoodKeyBlockRecord(p, have, format::kFrameOverhead + candidate) == candidate) {
        length = candidate;
        first = format::kFrameOverhead + candidate;
      }
    }
    if (length == 0) {
      console.Damage("the key block of " + in.name() + " is damaged in both copies");
      return kExitDamage;
    }
    console.Warning("the first copy of the archive's key block is damaged; the second one is used");
  }
  const unsigned char* body = p + first + format::kFrameHead;
  keyBlock->assign(body, body + length);
  const size_t both = 2 * (format::kFrameOverhead + length);
  const size_t consumed = both <= have ? both : have;
  in.Consume(consumed);
  console.AddProgress(consumed);
  return 0;
}

int OpenRecipientArchive(const format::Header& header, const std::vector<unsigned char>& keyBlock,
                         const IdentitySource& source, const KeySource& key, Console& console, SecretBytes* macKey,
                         SecretBytes* identities) {
  if (!source.Given()) {
    console.Error(std::string("the archive is packed to recipients: give the identity of one of them (-i FILE)") +
                  (key.Given() ? "; a key does not open it" : ""));
    return kExitError;
  }
  std::string error;
  const IdentityFailure failure = ReadIdentities(source, identities, &error);
  if (failure == IdentityFailure::kInterrupted) return kExitInterrupted;
  if (failure != IdentityFailure::kNone) {
    const std::string undone = console.NothingDone();
    console.Error(error + (failure == IdentityFailure::kWrongPassphrase && !undone.empty() ? "; " + undone : ""));
    return kExitError;
  }
  const int status = UnwrapArchiveKey(*identities, header.cipher, keyBlock, macKey);
  if (status == QC_KEY_TEXT_NOT_OPENED) {
    const std::string undone = console.NothingDone();
    console.Error("wrong key: none of the identities given opens this archive (it is packed to other recipients)" +
                  (undone.empty() ? std::string() : "; " + undone));
    return kExitError;
  }
  if (status != QC_KEY_TEXT_OK) {
    console.Error(std::string("the archive's key block cannot be opened: ") + QCKeyTextStatusText(status));
    return kExitError;
  }
  if (!SameDigest(RecipientKeyCheck(*macKey, format::kKeyCheckLabel, header.EncodeCovered(), keyBlock),
                  header.keyCheck)) {
    // An identity opened the key block: what fails is the header or the block.
    console.Damage("the archive header does not match its key block: one of them was changed; nothing is read");
    return kExitDamage;
  }
  return 0;
}

int OpenRecipientKeys(const format::Header& header, ArchiveInput& input, const IdentitySource& identities,
                      const KeySource& key, bool allowUnencrypted, Console& console, SecretBytes* macKey,
                      QCUnpackKeyRing* ring) {
  if (!header.recipients()) {
    return RefuseIdentities(header.encrypted(), identities.Given(), key, allowUnencrypted, console);
  }
  std::vector<unsigned char> keyBlock;
  if (int rc = ReadKeyBlock(input, console, &keyBlock)) return rc;
  SecretBytes identityText;
  if (int rc = OpenRecipientArchive(header, keyBlock, identities, key, console, macKey, &identityText)) return rc;
  if (ring->AddIdentity(QString(identityText.chars(), identityText.size())) != QC_KEY_TEXT_OK) {
    console.Error("the identities cannot be given to the key ring");
    return kExitError;
  }
  return 0;
}

}  // namespace qcpack_cli
