#include "plugins/recipient_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "plugins/cipher_plugin.h"
#include "plugins/key_store.h"
#include "plugins/recipient_keys.h"
#include "qcpack/settings.h"
#include "qcpack/stream.h"
#include "records/endian.h"

namespace qcpack {
namespace {

constexpr char kPieceKeyLabel[] = "qcpack recipient piece key";
static_assert(kAeadKeySize == kKeySize, "a piece key keys the cipher's AEAD");

bool PieceKeyOf(const unsigned char fileKey[kFileKeySize], uint16_t cipher,
                unsigned char out[kAeadKeySize]) {
  unsigned char info[sizeof kPieceKeyLabel + 2];
  std::memcpy(info, kPieceKeyLabel, sizeof kPieceKeyLabel);  // with its zero byte
  info[sizeof kPieceKeyLabel] = kRecipientPieceFormatVersion;
  info[sizeof kPieceKeyLabel + 1] = static_cast<unsigned char>(cipher);
  return HkdfSha256(fileKey, kFileKeySize, nullptr, 0, info, sizeof info, out, kAeadKeySize);
}

// What the ring keeps a file key under: SHA-256 of the cipher number and
// the whole key block, so that a block changed anywhere is a new block.
bool BlockDigest(uint16_t cipher, const unsigned char* block, uint32_t length,
                 unsigned char out[kKeyBlockDigestSize]) {
  const unsigned char number[2] = {static_cast<unsigned char>(cipher), static_cast<unsigned char>(cipher >> 8)};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool made = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, number, sizeof number) == 1 &&
                    EVP_DigestUpdate(ctx, block, length) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 &&
                    n == kKeyBlockDigestSize;
  EVP_MD_CTX_free(ctx);
  return made;
}

using Digest = std::array<unsigned char, kKeyBlockDigestSize>;

class RecipientCipher final : public CipherPlugin {
 public:
  RecipientCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)())
      : CipherPlugin(number, name, aead) {}
  ~RecipientCipher() override { Close(); }

  uint32_t GetVersion() const override { return kRecipientPieceFormatVersion; }
  uint32_t GetMaxPackedLength(uint32_t plainLength) const override {
    const uint32_t extra =
        kRecipientPieceOverhead + (mode_ == CODEC_MODE_PACK ? uint32_t(keyBlock_.size()) : kMaxKeyBlockSize);
    return plainLength > UINT32_MAX - extra ? UINT32_MAX : plainLength + extra;
  }

  int Encode(QC_CODEC_DATA* data) override;
  int Decode(QC_CODEC_DATA* data) override;

 private:
  KeyBlockUse Use() const { return KeyBlockUse{kRecipientPieceFormatVersion, number_, aead_()}; }
  bool OpenForPacking(const QString& keyText) override;
  bool OpenForUnpacking() override;
  void ForgetKeys() override;
  void ForgetRingKeys() override;
  // Forgets the loaded key when the ring has changed since it was found,
  // and the refused blocks when the ring has changed since.
  void DropStaleKeys() override;
  // Packing: a fresh file key, wrapped for the recipients, loaded into
  // ctx_, its nonces counted from 0, marked with this process.
  bool NewFileKey();
  // Keys ctx_ with the piece key of fileKey, for sealing or opening.
  bool LoadPieceKey(const unsigned char fileKey[kFileKeySize]);
  // Loads the file key of the block (length bytes): from the ring's
  // cache, or unwrapped with its identities within the bounds. On success
  // the block becomes the one loaded; on failure nothing changes.
  enum class Found { kKey, kNoKey, kDamaged };
  Found FindFileKey(const unsigned char* block, uint32_t length);
  bool IsLoadedBlock(const unsigned char* block, uint32_t length) const;
  void DropKey();
  // Whether the block was refused before at this generation of the ring,
  // and then whether for want of a key.
  bool RefusedBefore(const Digest& digest, uint64_t generation, bool* noKey) const;
  void Refuse(const Digest& digest, uint64_t generation, bool noKey);

  // Packing: the recipients, the key block of this instance's file key,
  // the next nonce under it and the process it was made in.
  std::vector<PublicKey> recipients_;
  std::vector<unsigned char> keyBlock_;  // unpacking: the block last opened
  uint64_t nextNonce_ = 0;
  ProcessMark process_;
  // Armed with each file key, so that the check for every piece is a load.
  std::unique_ptr<ForkSentinel> sentinel_;

  // Unpacking. Whether ctx_ holds the piece key of keyBlock_, and the ring
  // generation it was found at; what is left of the agreements; the
  // blocks no identity opened, at one generation of the ring.
  bool keyLoaded_ = false;
  uint64_t loadedGeneration_ = 0;
  uint32_t agreementsLeft_ = kMaxKeyAgreementsPerCipher;
  struct Refused {
    Digest digest;
    bool noKey;
  };
  std::array<Refused, kMaxRefusedKeyBlocks> refused_{};
  uint32_t refusedCount_ = 0;
  uint32_t refusedNext_ = 0;
  uint64_t refusedGeneration_ = 0;
};

bool RecipientCipher::OpenForPacking(const QString& keyText) {
  // Recipients only: a key text with an identity, or with nothing that
  // checks, packs nothing.
  if (ParseRecipients(keyText, &recipients_, nullptr) != QC_KEY_TEXT_OK || !NewFileKey()) return false;
  MakeBuffers(kRecipientMaxPlain, kRecipientMaxPlain + kRecipientPieceOverhead + uint32_t(keyBlock_.size()));
  return true;
}

bool RecipientCipher::OpenForUnpacking() {
  MakeBuffers(kRecipientUnpackCapacity, kRecipientMaxPlain);
  return true;
}

bool RecipientCipher::NewFileKey() {
  unsigned char fileKey[kFileKeySize];
  std::vector<unsigned char> block;
  const bool made = RAND_bytes(fileKey, sizeof fileKey) == 1 &&
                    WrapFileKey(Use(), fileKey, recipients_, &block) && LoadPieceKey(fileKey);
  // The file key is needed no longer: the piece key is in ctx_.
  OPENSSL_cleanse(fileKey, sizeof fileKey);
  if (!made) return false;
  keyBlock_ = std::move(block);
  nextNonce_ = 0;
  if (sentinel_ == nullptr) {
    sentinel_.reset(new (std::nothrow) ForkSentinel());
  } else if (sentinel_->Available()) {
    sentinel_->Arm();  // a child's own key from here on
  }
  process_ = CurrentProcess(sentinel_.get());
  return true;
}

bool RecipientCipher::LoadPieceKey(const unsigned char fileKey[kFileKeySize]) {
  unsigned char key[kAeadKeySize];
  // -1: the direction ctx_ was set up for stays.
  const bool loaded = PieceKeyOf(fileKey, number_, key) &&
                      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key, nullptr, -1) == 1;
  OPENSSL_cleanse(key, sizeof key);
  return loaded;
}

void RecipientCipher::ForgetKeys() {
  recipients_.clear();
  keyBlock_.clear();
  nextNonce_ = 0;
  keyLoaded_ = false;
}

void RecipientCipher::ForgetRingKeys() {
  DropKey();
  refusedCount_ = 0;
}

int RecipientCipher::Encode(QC_CODEC_DATA* data) {
  if (!MaySeal(data)) return 1;
  if (!IsCurrentProcess(process_)) {
    // A forked child never goes on with its parent's file key and nonces:
    // it wraps a key of its own where a stream begins, and a stream the
    // parent began fails here.
    if (stream_.nextIndex() != 0 || !NewFileKey()) return 1;
  }
  if (nextNonce_ == UINT64_MAX) return 1;
  const bool first = stream_.nextIndex() == 0;
  const uint32_t header = kRecipientPieceHeaderSize + (first ? uint32_t(keyBlock_.size()) : 0);
  unsigned char* out = output_.get();
  out[kRecipientPieceVersion] = kRecipientPieceFormatVersion;
  out[kRecipientPieceCipher] = static_cast<unsigned char>(number_);
  Store64(out + kRecipientPieceNonce, nextNonce_);
  std::memset(out + kRecipientPieceNonce + 8, 0, kNonceSize - 8);
  std::memcpy(out + kRecipientPieceStream, stream_.id(), kStreamIdSize);
  Store64(out + kRecipientPieceIndex, stream_.nextIndex());
  out[kRecipientPieceFlags] = static_cast<unsigned char>((stream_.finalNext() ? kRecipientPieceFinal : 0) |
                                                         (first ? kRecipientPieceKeyBlock : 0));
  if (first) std::memcpy(out + kRecipientPieceHeaderSize, keyBlock_.data(), keyBlock_.size());
  if (!SealPiece(data, header, kRecipientPieceNonce)) return 1;
  ++nextNonce_;
  return 0;
}

void RecipientCipher::DropKey() {
  if (!keyLoaded_) return;
  keyLoaded_ = false;
  loadedGeneration_ = 0;
  ReloadForUnpacking();
}

void RecipientCipher::DropStaleKeys() {
  if (ring_ == nullptr) return;
  const uint64_t generation = KeyRingGeneration(*ring_);
  if (keyLoaded_ && generation != loadedGeneration_) DropKey();
  if (refusedCount_ != 0 && generation != refusedGeneration_) refusedCount_ = 0;
}

bool RecipientCipher::RefusedBefore(const Digest& digest, uint64_t generation, bool* noKey) const {
  if (generation != refusedGeneration_) return false;
  for (uint32_t i = 0; i < refusedCount_; ++i) {
    if (refused_[i].digest == digest) {
      *noKey = refused_[i].noKey;
      return true;
    }
  }
  return false;
}

void RecipientCipher::Refuse(const Digest& digest, uint64_t generation, bool noKey) {
  if (generation != refusedGeneration_) {
    refusedCount_ = 0;
    refusedNext_ = 0;
    refusedGeneration_ = generation;
  }
  refused_[refusedNext_] = Refused{digest, noKey};
  refusedNext_ = (refusedNext_ + 1) % kMaxRefusedKeyBlocks;
  if (refusedCount_ < kMaxRefusedKeyBlocks) ++refusedCount_;
}

bool RecipientCipher::IsLoadedBlock(const unsigned char* block, uint32_t length) const {
  return keyLoaded_ && keyBlock_.size() == length && std::memcmp(keyBlock_.data(), block, length) == 0;
}

RecipientCipher::Found RecipientCipher::FindFileKey(const unsigned char* block, uint32_t length) {
  Digest digest;
  if (!BlockDigest(number_, block, length, digest.data())) return Found::kDamaged;
  const std::shared_ptr<const RingIdentities> keys = IdentitiesOf(*ring_);
  unsigned char fileKey[kFileKeySize];
  if (!keys->fileKeys->Find(digest.data(), fileKey)) {
    bool noKey = true;
    if (RefusedBefore(digest, keys->generation, &noKey)) return noKey ? Found::kNoKey : Found::kDamaged;
    bool tried = false;
    bool found = false;
    uint32_t wrapping = 0;
    for (const auto& identity : keys->identities) {
      if (agreementsLeft_ == 0) break;
      --agreementsLeft_;
      tried = true;
      found = UnwrapFileKey(Use(), block, length, *identity, fileKey, &wrapping);
      if (found) break;
    }
    if (!found) {
      // With no identity to try, a key is wanting. A block that no identity
      // opens but that shares its ephemeral key or a wrapping with a block
      // whose file key the ring holds is that block changed; any other may
      // be made for others alone.
      noKey = !tried || !keys->fileKeys->KnowsPartOf(block, length);
      if (tried) Refuse(digest, keys->generation, noKey);
      return noKey ? Found::kNoKey : Found::kDamaged;
    }
    keys->fileKeys->Keep(digest.data(), block, wrapping, fileKey);
  }
  bool loaded = LoadPieceKey(fileKey);
  OPENSSL_cleanse(fileKey, sizeof fileKey);
  if (loaded && block != keyBlock_.data()) {
    try {
      keyBlock_.assign(block, block + length);
    } catch (const std::bad_alloc&) {
      keyBlock_.clear();
      loaded = false;
    }
  }
  keyLoaded_ = true;
  if (!loaded) {
    DropKey();  // loads the cipher afresh
    return Found::kDamaged;
  }
  loadedGeneration_ = keys->generation;
  return Found::kKey;
}

int RecipientCipher::Decode(QC_CODEC_DATA* data) {
  if (!MayOpen(data)) return 1;
  const unsigned char* piece = data->packedData;
  const uint32_t length = data->packedLength;
  if (length < kRecipientPieceOverhead || piece[kRecipientPieceVersion] != kRecipientPieceFormatVersion ||
      piece[kRecipientPieceCipher] != number_) {
    return 1;
  }
  const uint8_t flags = piece[kRecipientPieceFlags];
  if ((flags & ~(kRecipientPieceFinal | kRecipientPieceKeyBlock)) != 0) return 1;
  const uint64_t index = Load64(piece + kRecipientPieceIndex);
  const bool first = (flags & kRecipientPieceKeyBlock) != 0;
  // The key block comes with the first piece, and with it alone.
  if (first != (index == 0)) return 1;
  const unsigned char* block = piece + kRecipientPieceHeaderSize;
  uint32_t blockLength = 0;
  if (first) {
    blockLength = KeyBlockLength(block, length - kRecipientPieceOverhead);
    if (blockLength == 0) return 1;
  }
  const uint32_t header = kRecipientPieceHeaderSize + blockLength;
  const uint32_t n = length - header - kTagSize;
  if (n > outputCapacity_ || !stream_.Fits(piece + kRecipientPieceStream, index)) return 1;
  if (!RingAtHand()) return 1;
  // Once a key is loaded, a piece that fails is damage: a wrapping opened
  // with its file key. Otherwise a later piece needs the key of its
  // stream's first piece, found again when the ring has changed since.
  Found found = Found::kKey;
  if (first ? !IsLoadedBlock(block, blockLength) : !keyLoaded_) {
    if (first) {
      found = FindFileKey(block, blockLength);
    } else {
      found = keyBlock_.empty() ? Found::kNoKey : FindFileKey(keyBlock_.data(), uint32_t(keyBlock_.size()));
    }
  }
  if (found != Found::kKey) {
    noKey_ = found == Found::kNoKey;
    return 1;
  }
  if (!OpenPiece(piece, header, n, piece + kRecipientPieceNonce)) return 1;
  stream_.Opened(piece + kRecipientPieceStream, index, (flags & kRecipientPieceFinal) != 0);
  data->plainData = output_.get();
  data->plainLength = n;
  return 0;
}

}  // namespace

QEnDec* NewRecipientCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)()) {
  return new (std::nothrow) RecipientCipher(number, name, aead);
}

}  // namespace qcpack
