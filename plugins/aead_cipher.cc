#include "plugins/aead_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <new>

#include "plugins/key_store.h"
#include "qcpack/settings.h"
#include "qcpack/stream.h"
#include "records/endian.h"

namespace qcpack {
namespace {

// The key of a version-2 piece: HMAC-SHA-256 under the derived key of this
// label, the version and the cipher number, so that the two ciphers never
// share a key.
constexpr char kPieceKeyLabel[] = "qcpack piece key";

bool PieceKey(const DerivedKey& derived, uint8_t version, uint16_t cipher,
              unsigned char out[kKeySize]) {
  if (version == kPieceFormatVersion1) {
    std::memcpy(out, derived.key, kKeySize);
    return true;
  }
  unsigned char info[sizeof kPieceKeyLabel + 2];
  std::memcpy(info, kPieceKeyLabel, sizeof kPieceKeyLabel);  // with its zero byte
  info[sizeof kPieceKeyLabel] = version;
  info[sizeof kPieceKeyLabel + 1] = static_cast<unsigned char>(cipher);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), derived.key, kKeySize, info, sizeof info, out, &length) == nullptr ||
      length != kKeySize) {
    OPENSSL_cleanse(out, kKeySize);
    return false;
  }
  return true;
}

class AeadCipher final : public CipherPlugin, private KeyAttempt {
 public:
  AeadCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)())
      : CipherPlugin(number, name, aead) {}
  ~AeadCipher() override { Close(); }

  uint32_t GetVersion() const override { return kPieceFormatVersion; }
  uint32_t GetMaxPackedLength(uint32_t plainLength) const override {
    return plainLength > UINT32_MAX - kPieceOverhead ? UINT32_MAX : plainLength + kPieceOverhead;
  }

  int Encode(QC_CODEC_DATA* data) override;
  int Decode(QC_CODEC_DATA* data) override;

 private:
  bool OpenForPacking(const QString& keyText) override;
  bool OpenForUnpacking() override;
  void ForgetKeys() override;
  void ForgetRingKeys() override { DropKeys(); }
  // Forgets the keys of an unpacking key ring that has changed since.
  void DropStaleKeys() override;
  void BeginUnpackingStream() override;
  // Keys ctx_ for packing with packingKey_.
  bool LoadPackingKey();
  // Takes the next nonce of the packing key; false once they are used up.
  bool NextNonce(unsigned char nonce[kNonceSize]);
  // Whether the piece under attempt may come next in the stream, and may
  // name its (salt, cost); checked before any key is looked for.
  bool PieceFitsStream(const unsigned char* piece);
  // Opens the piece under attempt with key into output_.
  bool Try(const std::shared_ptr<const DerivedKey>& key) override;
  void DropKeys();

  // Packing: the key text (a forked child derives its own key from it) and
  // the key of this process.
  QString keyText_;
  std::shared_ptr<PackingKey> packingKey_;

  // Unpacking. The key that opened the last piece and the ring generation
  // it was found in, and the key loaded into ctx_ and its piece version.
  std::shared_ptr<const DerivedKey> lastKey_;
  uint64_t lastGeneration_ = 0;
  std::shared_ptr<const DerivedKey> loadedKey_;
  uint8_t loadedVersion_ = 0;
  uint32_t derivationsLeft_ = kMaxDerivationsPerCipher;
  // Whether the stream (its order checked) is of version-1 pieces, which
  // name no stream and no place; the (salt, cost) pairs it named.
  bool v1Stream_ = false;
  struct Parameters {
    unsigned char salt[kSaltSize];
    ScryptCost cost;
  };
  Parameters streamParameters_[kMaxKeyParametersPerStream] = {};
  uint32_t streamParameterCount_ = 0;
  // A key was tried on the piece under attempt.
  bool keyTried_ = false;
  // The piece under attempt.
  const unsigned char* piece_ = nullptr;
  uint32_t cipherLength_ = 0;
  uint8_t pieceVersion_ = 0;
};

bool AeadCipher::OpenForPacking(const QString& keyText) {
  if (keyText.IsEmpty()) return false;
  packingKey_ = PackingKeyFor(keyText);
  if (packingKey_ == nullptr || !LoadPackingKey()) return false;
  keyText_ = keyText;
  MakeBuffers(kCipherPackCapacity, kCipherPackCapacity + kPieceOverhead);
  return true;
}

bool AeadCipher::LoadPackingKey() {
  unsigned char key[kKeySize];
  const bool loaded = PieceKey(*packingKey_, kPieceFormatVersion, number_, key) &&
                      EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key, nullptr) == 1;
  OPENSSL_cleanse(key, sizeof key);
  return loaded;
}

bool AeadCipher::OpenForUnpacking() {
  MakeBuffers(kCipherUnpackCapacity, kCipherMaxPlain);
  return true;
}

void AeadCipher::ForgetKeys() {
  keyText_.Clear();
  packingKey_.reset();
  lastKey_.reset();
  loadedKey_.reset();
  loadedVersion_ = 0;
  piece_ = nullptr;
  cipherLength_ = 0;
}

void AeadCipher::BeginUnpackingStream() {
  v1Stream_ = false;
  streamParameterCount_ = 0;
}

bool AeadCipher::NextNonce(unsigned char nonce[kNonceSize]) {
  if (!PackingKeyIsOurs(*packingKey_)) {
    // A forked child must not go on with its parent's counter.
    std::shared_ptr<PackingKey> own = PackingKeyFor(keyText_);
    if (own == nullptr) return false;
    packingKey_ = std::move(own);
    if (!LoadPackingKey()) return false;
  }
  std::atomic<uint64_t>& next = packingKey_->nextNonce;
  uint64_t counter = next.load(std::memory_order_relaxed);
  do {
    if (counter == UINT64_MAX) return false;
  } while (!next.compare_exchange_weak(counter, counter + 1, std::memory_order_relaxed));
  Store64(nonce, counter);
  std::memset(nonce + 8, 0, kNonceSize - 8);
  return true;
}

int AeadCipher::Encode(QC_CODEC_DATA* data) {
  if (!MaySeal(data)) return 1;
  unsigned char* out = output_.get();
  out[kPieceVersion] = kPieceFormatVersion;
  out[kPieceCipher] = static_cast<unsigned char>(number_);
  if (!NextNonce(out + kPieceNonce)) return 1;
  // Salt and cost are read after NextNonce, which may have changed the key.
  std::memcpy(out + kPieceSalt, packingKey_->salt, kSaltSize);
  out[kPieceLog2N] = packingKey_->cost.log2N;
  out[kPieceR] = packingKey_->cost.r;
  out[kPieceP] = packingKey_->cost.p;
  std::memcpy(out + kPieceStream, stream_.id(), kStreamIdSize);
  Store64(out + kPieceIndex, stream_.nextIndex());
  out[kPieceFlags] = stream_.finalNext() ? kPieceFinal : 0;
  return SealPiece(data, kPieceHeaderSize, kPieceNonce) ? 0 : 1;
}

void AeadCipher::DropKeys() {
  lastKey_.reset();
  lastGeneration_ = 0;
  if (loadedKey_ != nullptr) {
    loadedKey_.reset();
    loadedVersion_ = 0;
    ReloadForUnpacking();
  }
}

void AeadCipher::DropStaleKeys() {
  if (lastKey_ == nullptr && loadedKey_ == nullptr) return;
  if (ring_ != nullptr && lastGeneration_ == KeyRingGeneration(*ring_)) return;
  DropKeys();
}

bool AeadCipher::PieceFitsStream(const unsigned char* piece) {
  const uint8_t version = piece[kPieceVersion];
  if (version == kPieceFormatVersion) {
    if ((piece[kPieceFlags] & ~kPieceFinal) != 0) return false;
    if (v1Stream_ || !stream_.Fits(piece + kPieceStream, Load64(piece + kPieceIndex))) return false;
  } else if (stream_.started()) {
    return false;  // a version-1 piece in a stream of version 2
  }
  if (!stream_.checksOrder()) return true;
  const ScryptCost cost{piece[kPieceLog2N], piece[kPieceR], piece[kPieceP]};
  for (uint32_t i = 0; i < streamParameterCount_; ++i) {
    const Parameters& p = streamParameters_[i];
    if (p.cost == cost && std::memcmp(p.salt, piece + kPieceSalt, kSaltSize) == 0) return true;
  }
  if (streamParameterCount_ == kMaxKeyParametersPerStream) return false;
  Parameters& p = streamParameters_[streamParameterCount_++];
  std::memcpy(p.salt, piece + kPieceSalt, kSaltSize);
  p.cost = cost;
  return true;
}

bool AeadCipher::Try(const std::shared_ptr<const DerivedKey>& key) {
  keyTried_ = true;
  const uint8_t version = pieceVersion_;
  bool keyed = false;
  if (loadedKey_ == key && loadedVersion_ == version) {
    keyed = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, piece_ + kPieceNonce) == 1;
  } else {
    unsigned char pieceKey[kKeySize];
    keyed = PieceKey(*key, version, number_, pieceKey) &&
            EVP_DecryptInit_ex(ctx_, nullptr, nullptr, pieceKey, piece_ + kPieceNonce) == 1;
    OPENSSL_cleanse(pieceKey, sizeof pieceKey);
  }
  if (!keyed) {
    loadedKey_.reset();
    loadedVersion_ = 0;
    return false;
  }
  loadedKey_ = key;
  loadedVersion_ = version;
  const uint32_t header = version == kPieceFormatVersion1 ? kPieceV1HeaderSize : kPieceHeaderSize;
  return OpenPiece(piece_, header, cipherLength_, nullptr);  // the nonce went in with the key
}

int AeadCipher::Decode(QC_CODEC_DATA* data) {
  if (!MayOpen(data)) return 1;
  const unsigned char* piece = data->packedData;
  const uint32_t length = data->packedLength;
  const uint8_t version = piece[kPieceVersion];
  const uint32_t overhead = version == kPieceFormatVersion    ? kPieceOverhead
                            : version == kPieceFormatVersion1 ? kPieceV1Overhead
                                                              : 0;
  if (overhead == 0 || length < overhead || length - overhead > outputCapacity_ ||
      piece[kPieceCipher] != number_) {
    return 1;
  }
  const ScryptCost cost{piece[kPieceLog2N], piece[kPieceR], piece[kPieceP]};
  if (!ScryptCostAllowed(cost) || !PieceFitsStream(piece)) return 1;
  const unsigned char* salt = piece + kPieceSalt;
  if (!RingAtHand()) return 1;
  piece_ = piece;
  pieceVersion_ = version;
  cipherLength_ = length - overhead;
  keyTried_ = false;
  bool opened = false;
  // Whether a key tried is known to be the piece's: it opened a piece of
  // the same salt and cost before.
  bool keyKnown = false;
  if (lastKey_ != nullptr && lastKey_->cost == cost &&
      std::memcmp(lastKey_->salt, salt, kSaltSize) == 0) {
    opened = Try(lastKey_);
    keyKnown = !opened;
  }
  if (!opened) {
    uint64_t generation = 0;
    bool openedBefore = false;
    std::shared_ptr<const DerivedKey> found =
        TryUnpackingKeys(*ring_, salt, cost, this, &derivationsLeft_, &generation, &openedBefore);
    if (found != nullptr) {
      lastKey_ = std::move(found);
      opened = true;
    } else if (generation != lastGeneration_) {
      lastKey_.reset();
    }
    keyKnown = keyKnown || openedBefore;
    lastGeneration_ = generation;
  }
  piece_ = nullptr;
  if (!opened) {
    // No key at hand is a missing key. Of the keys tried, one that opened a
    // piece of the same salt and cost is the piece's; and a stream is
    // packed under one key text, so once a piece of it opened, the ring
    // holds its key whatever salt a later piece names. Without either
    // sign, a changed piece cannot be told from one made under another key.
    const bool streamOpened = stream_.started() || v1Stream_;
    noKey_ = !keyTried_ || (!keyKnown && !streamOpened);
    return 1;
  }
  if (version == kPieceFormatVersion) {
    stream_.Opened(piece + kPieceStream, Load64(piece + kPieceIndex), (piece[kPieceFlags] & kPieceFinal) != 0);
  } else if (stream_.checksOrder()) {
    v1Stream_ = true;
  }
  data->plainData = output_.get();
  data->plainLength = cipherLength_;
  return 0;
}

}  // namespace

QEnDec* NewAeadCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)()) {
  return new (std::nothrow) AeadCipher(number, name, aead);
}

}  // namespace qcpack
