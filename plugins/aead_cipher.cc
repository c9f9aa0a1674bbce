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

class AeadCipher final : public QEnDec, private KeyAttempt {
 public:
  AeadCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)())
      : number_(number), name_(name), aead_(aead), ring_(ProcessKeyRing()) {}
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;
  ~AeadCipher() override { Close(); }

  const char* GetName() const override { return name_; }
  uint32_t GetVersion() const override { return kPieceFormatVersion; }
  uint32_t GetCapabilities() const override { return QC_CAPABILITY_INPUT_IN_PLACE; }
  uint32_t GetMaxPackedLength(uint32_t plainLength) const override {
    return plainLength > UINT32_MAX - kPieceOverhead ? UINT32_MAX : plainLength + kPieceOverhead;
  }
  uint16_t GetAlgorithm() const override { return number_; }
  int IsOpen() const override { return mode_ != 0; }

  int SetOption(int option, long value) override;
  int GetOption(int option, long* value) const override;
  int ResetState() override;

  int Open(int mode, const QString& keyText) override;
  int Close() override;
  int Encode(QC_CODEC_DATA* data) override;
  int Decode(QC_CODEC_DATA* data) override;
  int GetInputBuffer(unsigned char** buffer, uint32_t* capacity) override;

 private:
  bool OpenForPacking(const QString& keyText);
  bool OpenForUnpacking();
  // Keys ctx_ for packing with packingKey_.
  bool LoadPackingKey();
  // Takes the next nonce of the packing key; false once they are used up.
  bool NextNonce(unsigned char nonce[kNonceSize]);
  void BeginPackingStream();
  void BeginUnpackingStream();
  // Whether the piece under attempt may come next in the stream, and may
  // name its (salt, cost); checked before any key is looked for.
  bool PieceFitsStream(const unsigned char* piece);
  // Opens the piece under attempt with key into output_.
  bool Try(const std::shared_ptr<const DerivedKey>& key) override;
  // Forgets the keys of an unpacking key ring that has changed since.
  void DropStaleKeys();
  void DropKeys();

  const uint16_t number_;
  const char* const name_;
  const EVP_CIPHER* (*const aead_)();

  int mode_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::unique_ptr<unsigned char[]> input_;
  uint32_t inputCapacity_ = 0;
  std::unique_ptr<unsigned char[]> output_;
  uint32_t outputCapacity_ = 0;

  PieceStream stream_;

  // Packing: the key text (a forked child derives its own key from it) and
  // the key of this process.
  QString keyText_;
  std::shared_ptr<PackingKey> packingKey_;

  // Unpacking. The ring the keys come from (null after a handle of no ring:
  // nothing opens), the key that opened the last piece and the ring
  // generation it was found in, and the key loaded into ctx_ and its
  // piece version.
  std::shared_ptr<KeyRing> ring_;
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
  // The last Decode failed for want of a key, not for a changed piece.
  bool noKey_ = false;
  // A key was tried on the piece under attempt.
  bool keyTried_ = false;
  // The piece under attempt.
  const unsigned char* piece_ = nullptr;
  uint32_t cipherLength_ = 0;
  uint8_t pieceVersion_ = 0;
};

int AeadCipher::Open(int mode, const QString& keyText) {
  Close();
  bool opened = false;
  try {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ != nullptr) {
      if (mode == CODEC_MODE_PACK) opened = OpenForPacking(keyText);
      if (mode == CODEC_MODE_UNPACK) opened = OpenForUnpacking();
    }
  } catch (const std::bad_alloc&) {
    opened = false;
  }
  if (!opened) {
    Close();
    return 1;
  }
  mode_ = mode;
  if (mode == CODEC_MODE_PACK) BeginPackingStream();
  if (mode == CODEC_MODE_UNPACK) BeginUnpackingStream();
  return 0;
}

bool AeadCipher::OpenForPacking(const QString& keyText) {
  if (keyText.IsEmpty()) return false;
  packingKey_ = PackingKeyFor(keyText);
  if (packingKey_ == nullptr) return false;
  if (EVP_EncryptInit_ex(ctx_, aead_(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_key_length(ctx_) != int(kKeySize) ||
      EVP_CIPHER_CTX_get_iv_length(ctx_) != int(kNonceSize) || !LoadPackingKey()) {
    return false;
  }
  keyText_ = keyText;
  input_.reset(new unsigned char[kCipherPackCapacity]);
  inputCapacity_ = kCipherPackCapacity;
  output_.reset(new unsigned char[kCipherPackCapacity + kPieceOverhead]);
  outputCapacity_ = kCipherPackCapacity + kPieceOverhead;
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
  if (EVP_DecryptInit_ex(ctx_, aead_(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_key_length(ctx_) != int(kKeySize) ||
      EVP_CIPHER_CTX_get_iv_length(ctx_) != int(kNonceSize)) {
    return false;
  }
  input_.reset(new unsigned char[kCipherUnpackCapacity]);
  inputCapacity_ = kCipherUnpackCapacity;
  output_.reset(new unsigned char[kCipherMaxPlain]);
  outputCapacity_ = kCipherMaxPlain;
  return true;
}

int AeadCipher::Close() {
  mode_ = 0;
  // Both buffers may hold plain bytes.
  if (input_ != nullptr) OPENSSL_cleanse(input_.get(), inputCapacity_);
  if (output_ != nullptr) OPENSSL_cleanse(output_.get(), outputCapacity_);
  input_.reset();
  output_.reset();
  inputCapacity_ = 0;
  outputCapacity_ = 0;
  EVP_CIPHER_CTX_free(ctx_);  // wipes the loaded key
  ctx_ = nullptr;
  keyText_.Clear();
  packingKey_.reset();
  lastKey_.reset();
  loadedKey_.reset();
  loadedVersion_ = 0;
  piece_ = nullptr;
  cipherLength_ = 0;
  stream_.Close();
  return 0;
}

int AeadCipher::GetInputBuffer(unsigned char** buffer, uint32_t* capacity) {
  if (buffer != nullptr) *buffer = input_.get();
  if (capacity != nullptr) *capacity = inputCapacity_;
  return mode_ != 0 ? 0 : 1;
}

int AeadCipher::SetOption(int option, long value) {
  if (option == QC_OPTION_FINAL_PIECE && mode_ == CODEC_MODE_PACK) {
    stream_.SetFinalNext(value != 0);
    return 0;
  }
  if (option == QC_OPTION_UNPACK_KEY_RING && mode_ != CODEC_MODE_PACK) {
    DropKeys();
    ring_ = value == 0 ? ProcessKeyRing() : FindKeyRing(value);
    return ring_ != nullptr ? 0 : 1;
  }
  return 1;
}

int AeadCipher::GetOption(int option, long* value) const {
  if (option == QC_OPTION_NO_KEY && value != nullptr && mode_ == CODEC_MODE_UNPACK) {
    *value = noKey_ ? 1 : 0;
    return 0;
  }
  if (option != QC_OPTION_FINAL_PIECE) return 1;
  return stream_.FinalOption(mode_, value) ? 0 : 1;
}

int AeadCipher::ResetState() {
  if (mode_ == CODEC_MODE_PACK) BeginPackingStream();
  if (mode_ == CODEC_MODE_UNPACK) {
    stream_.CheckOrder();
    BeginUnpackingStream();
  }
  return 0;
}

void AeadCipher::BeginPackingStream() { stream_.BeginPacking(); }

void AeadCipher::BeginUnpackingStream() {
  stream_.BeginUnpacking();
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
  if (data == nullptr) return 1;
  data->packedData = nullptr;
  data->packedLength = 0;
  const uint32_t n = data->plainLength;
  if (mode_ != CODEC_MODE_PACK || n > inputCapacity_ || (data->plainData == nullptr && n != 0)) {
    return 1;
  }
  // Nothing follows the last piece of a stream; the index never wraps.
  if (!stream_.CanSeal()) return 1;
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
  int length = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, out + kPieceNonce) != 1 ||
      EVP_EncryptUpdate(ctx_, nullptr, &length, out, kPieceHeaderSize) != 1 ||
      (n != 0 && EVP_EncryptUpdate(ctx_, out + kPieceHeaderSize, &length, data->plainData,
                                   int(n)) != 1) ||
      EVP_EncryptFinal_ex(ctx_, out + kPieceHeaderSize + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + kPieceHeaderSize + n) != 1) {
    return 1;
  }
  stream_.Sealed();
  data->packedData = out;
  data->packedLength = n + kPieceOverhead;
  return 0;
}

void AeadCipher::DropKeys() {
  lastKey_.reset();
  lastGeneration_ = 0;
  if (loadedKey_ != nullptr) {
    // Load the cipher afresh so that no schedule of a dropped key stays.
    loadedKey_.reset();
    loadedVersion_ = 0;
    if (ctx_ != nullptr) {
      EVP_CIPHER_CTX_reset(ctx_);
      if (EVP_DecryptInit_ex(ctx_, aead_(), nullptr, nullptr, nullptr) != 1) mode_ = 0;
    }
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
  const uint32_t n = cipherLength_;
  unsigned char* out = output_.get();
  unsigned char* tag = const_cast<unsigned char*>(piece_ + header + n);
  int length = 0;
  int tail = 0;
  const bool opened =
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptUpdate(ctx_, nullptr, &length, piece_, int(header)) == 1 &&
      (n == 0 || EVP_DecryptUpdate(ctx_, out, &length, piece_ + header, int(n)) == 1) &&
      EVP_DecryptFinal_ex(ctx_, out + n, &tail) == 1;
  // Bytes of a piece that did not authenticate are no one's business.
  if (!opened) OPENSSL_cleanse(out, n);
  return opened;
}

int AeadCipher::Decode(QC_CODEC_DATA* data) {
  if (data == nullptr) return 1;
  data->plainData = nullptr;
  data->plainLength = 0;
  stream_.ForgetLastFinal();
  noKey_ = false;
  const unsigned char* piece = data->packedData;
  const uint32_t length = data->packedLength;
  if (mode_ != CODEC_MODE_UNPACK || piece == nullptr || length == 0) return 1;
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
  DropStaleKeys();
  if (mode_ == 0) return 1;
  if (ring_ == nullptr) {
    noKey_ = true;  // a ring that no longer lives holds no key
    return 1;
  }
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
