/*
 * Seals and opens the pieces of a stream with an AEAD through one OpenSSL context, leaving the
 * keys and the piece layout to derived classes. Open sets the context up for one direction, lets
 * the derived class take its keys and make its buffers, and sets mode_ only once all of that
 * worked. Packing passes through MaySeal, then SealPiece; unpacking through MayOpen, RingAtHand
 * and OpenPiece. Both directions write to output_, so a result lasts only until the next piece or
 * Close.
 */
#include "plugins/cipher_plugin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

#include "plugins/key_store.h"

namespace qcpack {

CipherPlugin::CipherPlugin(uint16_t number, const char* name, const EVP_CIPHER* (*aead)())
    : number_(number), name_(name), aead_(aead), ring_(ProcessKeyRing()) {}

// Wipe, not Close: the derived part is already gone here, and ForgetKeys is pure virtual.
CipherPlugin::~CipherPlugin() { Wipe(); }

int CipherPlugin::Open(int mode, const QString& keyText) {
  Close();
  bool opened = false;
  try {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ != nullptr) {
      if (mode == CODEC_MODE_PACK) opened = SetUpAead(true) && OpenForPacking(keyText);
      if (mode == CODEC_MODE_UNPACK) opened = SetUpAead(false) && OpenForUnpacking();
    }
  } catch (const std::bad_alloc&) {
    opened = false;
  }
  if (!opened) {
    Close();
    return 1;
  }
  mode_ = mode;
  if (mode == CODEC_MODE_PACK) stream_.BeginPacking();
  if (mode == CODEC_MODE_UNPACK) {
    stream_.BeginUnpacking();
    BeginUnpackingStream();
  }
  return 0;
}

bool CipherPlugin::SetUpAead(bool seal) {
  const int set = seal ? EVP_EncryptInit_ex(ctx_, aead_(), nullptr, nullptr, nullptr)
                       : EVP_DecryptInit_ex(ctx_, aead_(), nullptr, nullptr, nullptr);
  // SealPiece and OpenPiece pass a nonce without its length, so a cipher of other sizes must be
  // refused here.
  return set == 1 && EVP_CIPHER_CTX_get_key_length(ctx_) == int(kKeySize) &&
         EVP_CIPHER_CTX_get_iv_length(ctx_) == int(kNonceSize);
}

// Each capacity is set right after its allocation: if the second one throws, Wipe still cleanses
// exactly what exists.
void CipherPlugin::MakeBuffers(uint32_t inputCapacity, uint32_t outputCapacity) {
  input_.reset(new unsigned char[inputCapacity]);
  inputCapacity_ = inputCapacity;
  output_.reset(new unsigned char[outputCapacity]);
  outputCapacity_ = outputCapacity;
}

int CipherPlugin::Close() {
  mode_ = 0;
  Wipe();
  ForgetKeys();
  stream_.Close();
  return 0;
}

void CipherPlugin::Wipe() {
  // Both buffers may hold plain bytes.
  if (input_ != nullptr) OPENSSL_cleanse(input_.get(), inputCapacity_);
  if (output_ != nullptr) OPENSSL_cleanse(output_.get(), outputCapacity_);
  input_.reset();
  output_.reset();
  inputCapacity_ = 0;
  outputCapacity_ = 0;
  EVP_CIPHER_CTX_free(ctx_);  // wipes the loaded key
  ctx_ = nullptr;
}

int CipherPlugin::GetInputBuffer(unsigned char** buffer, uint32_t* capacity) {
  if (buffer != nullptr) *buffer = input_.get();
  if (capacity != nullptr) *capacity = inputCapacity_;
  return mode_ != 0 ? 0 : 1;
}

int CipherPlugin::SetOption(int option, long value) {
  if (option == QC_OPTION_FINAL_PIECE && mode_ == CODEC_MODE_PACK) {
    stream_.SetFinalNext(value != 0);
    return 0;
  }
  // Also taken while closed, so a ring can be chosen before Open. A handle that finds no ring
  // leaves ring_ null instead of keeping the old one.
  if (option == QC_OPTION_UNPACK_KEY_RING && mode_ != CODEC_MODE_PACK) {
    ForgetRingKeys();
    ring_ = value == 0 ? ProcessKeyRing() : FindKeyRing(value);
    return ring_ != nullptr ? 0 : 1;
  }
  return 1;
}

int CipherPlugin::GetOption(int option, long* value) const {
  if (option == QC_OPTION_NO_KEY && value != nullptr && mode_ == CODEC_MODE_UNPACK) {
    *value = noKey_ ? 1 : 0;
    return 0;
  }
  if (option != QC_OPTION_FINAL_PIECE) return 1;
  return stream_.FinalOption(mode_, value) ? 0 : 1;
}

int CipherPlugin::ResetState() {
  if (mode_ == CODEC_MODE_PACK) stream_.BeginPacking();
  if (mode_ == CODEC_MODE_UNPACK) {
    stream_.CheckOrder();
    stream_.BeginUnpacking();
    BeginUnpackingStream();
  }
  return 0;
}

void CipherPlugin::ReloadForUnpacking() {
  if (ctx_ == nullptr) return;
  // The reset drops the cipher along with the key, so the AEAD has to be set again.
  EVP_CIPHER_CTX_reset(ctx_);
  if (EVP_DecryptInit_ex(ctx_, aead_(), nullptr, nullptr, nullptr) != 1) mode_ = 0;
}

bool CipherPlugin::MaySeal(QC_CODEC_DATA* data) {
  if (data == nullptr) return false;
  data->packedData = nullptr;
  data->packedLength = 0;
  const uint32_t n = data->plainLength;
  if (mode_ != CODEC_MODE_PACK || n > inputCapacity_ || (data->plainData == nullptr && n != 0)) {
    return false;
  }
  // Nothing follows the last piece of a stream; the index never wraps.
  return stream_.CanSeal();
}

bool CipherPlugin::SealPiece(QC_CODEC_DATA* data, uint32_t header, uint32_t nonceOffset) {
  const uint32_t n = data->plainLength;
  unsigned char* out = output_.get();
  int length = 0;
  int tail = 0;
  // The null cipher and key keep those already in ctx_; only the nonce is new. An update with no
  // output buffer feeds the header in as authenticated data. With header 20 and n 100, ciphertext
  // fills bytes 20 to 119, the tag 120 to 135, and packedLength is 136. With n 0 the tag still
  // covers the header.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, out + nonceOffset) != 1 ||
      EVP_EncryptUpdate(ctx_, nullptr, &length, out, int(header)) != 1 ||
      (n != 0 && EVP_EncryptUpdate(ctx_, out + header, &length, data->plainData, int(n)) != 1) ||
      EVP_EncryptFinal_ex(ctx_, out + header + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + header + n) != 1) {
    return false;
  }
  // Reached only on success, so a failed seal does not advance the stream.
  stream_.Sealed();
  data->packedData = out;
  data->packedLength = header + n + kTagSize;
  return true;
}

bool CipherPlugin::MayOpen(QC_CODEC_DATA* data) {
  if (data == nullptr) return false;
  data->plainData = nullptr;
  data->plainLength = 0;
  stream_.ForgetLastFinal();
  noKey_ = false;
  return mode_ == CODEC_MODE_UNPACK && data->packedData != nullptr && data->packedLength != 0;
}

bool CipherPlugin::RingAtHand() {
  // Must come before the mode_ test, because dropping keys may set mode_ to 0.
  DropStaleKeys();
  if (mode_ == 0) return false;
  if (ring_ == nullptr) {
    noKey_ = true;  // a ring that no longer lives holds no key
    return false;
  }
  return true;
}

// The caller must have checked that the piece holds header + n + kTagSize bytes and that n fits
// output_.
bool CipherPlugin::OpenPiece(const unsigned char* piece, uint32_t header, uint32_t n,
                             const unsigned char* nonce) {
  unsigned char* out = output_.get();
  unsigned char* tag = const_cast<unsigned char*>(piece + header + n);
  int length = 0;
  int tail = 0;
  // The update writes plain bytes before they are authenticated; only the final call, which needs
  // the tag set earlier, gives the verdict.
  const bool opened =
      (nonce == nullptr || EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptUpdate(ctx_, nullptr, &length, piece, int(header)) == 1 &&
      (n == 0 || EVP_DecryptUpdate(ctx_, out, &length, piece + header, int(n)) == 1) &&
      EVP_DecryptFinal_ex(ctx_, out + n, &tail) == 1;
  // Bytes of a piece that did not authenticate are no one's business.
  if (!opened) OPENSSL_cleanse(out, n);
  return opened;
}

}  // namespace qcpack
