#include "plugins/aead_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "plugins/key_store.h"
#include "qcpack/stream.h"
#include "records/endian.h"

namespace qcpack {
namespace {

class AeadCipher final : public QEnDec, private KeyAttempt {
 public:
  AeadCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)())
      : number_(number), name_(name), aead_(aead) {}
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

  int Open(int mode, const QString& keyText) override;
  int Close() override;
  int Encode(QC_CODEC_DATA* data) override;
  int Decode(QC_CODEC_DATA* data) override;
  int GetInputBuffer(unsigned char** buffer, uint32_t* capacity) override;

 private:
  bool OpenForPacking(const QString& keyText);
  bool OpenForUnpacking();
  // Takes the next nonce of the packing key; false once they are used up.
  bool NextNonce(unsigned char nonce[kNonceSize]);
  // Opens the piece under attempt with key into output_.
  bool Try(const std::shared_ptr<const DerivedKey>& key) override;
  // Forgets the keys of an unpacking key ring that has changed since.
  void DropStaleKeys();

  const uint16_t number_;
  const char* const name_;
  const EVP_CIPHER* (*const aead_)();

  int mode_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::unique_ptr<unsigned char[]> input_;
  uint32_t inputCapacity_ = 0;
  std::unique_ptr<unsigned char[]> output_;
  uint32_t outputCapacity_ = 0;

  // Packing: the key text (a forked child derives its own key from it) and
  // the key of this process.
  QString keyText_;
  std::shared_ptr<PackingKey> packingKey_;

  // Unpacking: the key that opened the last piece and the ring generation
  // it was found in, and the key loaded into ctx_.
  std::shared_ptr<const DerivedKey> lastKey_;
  uint64_t lastGeneration_ = 0;
  std::shared_ptr<const DerivedKey> loadedKey_;
  // The piece under attempt.
  const unsigned char* piece_ = nullptr;
  uint32_t cipherLength_ = 0;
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
  return 0;
}

bool AeadCipher::OpenForPacking(const QString& keyText) {
  if (keyText.IsEmpty()) return false;
  packingKey_ = PackingKeyFor(keyText);
  if (packingKey_ == nullptr) return false;
  if (EVP_EncryptInit_ex(ctx_, aead_(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_key_length(ctx_) != int(kKeySize) ||
      EVP_CIPHER_CTX_get_iv_length(ctx_) != int(kNonceSize) ||
      EVP_EncryptInit_ex(ctx_, nullptr, nullptr, packingKey_->key, nullptr) != 1) {
    return false;
  }
  keyText_ = keyText;
  input_.reset(new unsigned char[kCipherPackCapacity]);
  inputCapacity_ = kCipherPackCapacity;
  output_.reset(new unsigned char[kCipherPackCapacity + kPieceOverhead]);
  outputCapacity_ = kCipherPackCapacity + kPieceOverhead;
  return true;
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
  piece_ = nullptr;
  cipherLength_ = 0;
  return 0;
}

int AeadCipher::GetInputBuffer(unsigned char** buffer, uint32_t* capacity) {
  if (buffer != nullptr) *buffer = input_.get();
  if (capacity != nullptr) *capacity = inputCapacity_;
  return mode_ != 0 ? 0 : 1;
}

bool AeadCipher::NextNonce(unsigned char nonce[kNonceSize]) {
  if (packingKey_->processId != long(getpid())) {
    // A forked child must not go on with its parent's counter.
    std::shared_ptr<PackingKey> own = PackingKeyFor(keyText_);
    if (own == nullptr || EVP_EncryptInit_ex(ctx_, nullptr, nullptr, own->key, nullptr) != 1) {
      return false;
    }
    packingKey_ = std::move(own);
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
  unsigned char* out = output_.get();
  out[kPieceVersion] = kPieceFormatVersion;
  out[kPieceCipher] = static_cast<unsigned char>(number_);
  if (!NextNonce(out + kPieceNonce)) return 1;
  // Salt and cost are read after NextNonce, which may have changed the key.
  std::memcpy(out + kPieceSalt, packingKey_->salt, kSaltSize);
  out[kPieceLog2N] = packingKey_->cost.log2N;
  out[kPieceR] = packingKey_->cost.r;
  out[kPieceP] = packingKey_->cost.p;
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
  data->packedData = out;
  data->packedLength = n + kPieceOverhead;
  return 0;
}

void AeadCipher::DropStaleKeys() {
  if (lastKey_ == nullptr && loadedKey_ == nullptr) return;
  if (lastGeneration_ == KeyRingGeneration()) return;
  lastKey_.reset();
  if (loadedKey_ != nullptr) {
    // Load the cipher afresh so that no schedule of a dropped key stays.
    loadedKey_.reset();
    EVP_CIPHER_CTX_reset(ctx_);
    if (EVP_DecryptInit_ex(ctx_, aead_(), nullptr, nullptr, nullptr) != 1) mode_ = 0;
  }
}

bool AeadCipher::Try(const std::shared_ptr<const DerivedKey>& key) {
  const unsigned char* keyBytes = loadedKey_ == key ? nullptr : key->key;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, keyBytes, piece_ + kPieceNonce) != 1) {
    loadedKey_.reset();
    return false;
  }
  loadedKey_ = key;
  const uint32_t n = cipherLength_;
  unsigned char* out = output_.get();
  unsigned char* tag = const_cast<unsigned char*>(piece_ + kPieceHeaderSize + n);
  int length = 0;
  int tail = 0;
  const bool opened =
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptUpdate(ctx_, nullptr, &length, piece_, kPieceHeaderSize) == 1 &&
      (n == 0 ||
       EVP_DecryptUpdate(ctx_, out, &length, piece_ + kPieceHeaderSize, int(n)) == 1) &&
      EVP_DecryptFinal_ex(ctx_, out + n, &tail) == 1;
  // Bytes of a piece that did not authenticate are no one's business.
  if (!opened) OPENSSL_cleanse(out, n);
  return opened;
}

int AeadCipher::Decode(QC_CODEC_DATA* data) {
  if (data == nullptr) return 1;
  data->plainData = nullptr;
  data->plainLength = 0;
  const unsigned char* piece = data->packedData;
  const uint32_t length = data->packedLength;
  if (mode_ != CODEC_MODE_UNPACK || piece == nullptr || length < kPieceOverhead ||
      length - kPieceOverhead > outputCapacity_) {
    return 1;
  }
  if (piece[kPieceVersion] != kPieceFormatVersion || piece[kPieceCipher] != number_) return 1;
  const ScryptCost cost{piece[kPieceLog2N], piece[kPieceR], piece[kPieceP]};
  if (!ScryptCostAllowed(cost)) return 1;
  const unsigned char* salt = piece + kPieceSalt;
  DropStaleKeys();
  if (mode_ == 0) return 1;
  piece_ = piece;
  cipherLength_ = length - kPieceOverhead;
  bool opened = false;
  if (lastKey_ != nullptr && lastKey_->cost == cost &&
      std::memcmp(lastKey_->salt, salt, kSaltSize) == 0) {
    opened = Try(lastKey_);
  }
  if (!opened) {
    uint64_t generation = 0;
    std::shared_ptr<const DerivedKey> found = TryUnpackingKeys(salt, cost, this, &generation);
    if (found != nullptr) {
      lastKey_ = std::move(found);
      opened = true;
    } else if (generation != lastGeneration_) {
      lastKey_.reset();
    }
    lastGeneration_ = generation;
  }
  piece_ = nullptr;
  if (!opened) return 1;
  data->plainData = output_.get();
  data->plainLength = cipherLength_;
  return 0;
}

}  // namespace

QEnDec* NewAeadCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)()) {
  return new (std::nothrow) AeadCipher(number, name, aead);
}

}  // namespace qcpack
