#include "plugins/recipient_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <atomic>
#include <new>

namespace qcpack {
namespace {

std::atomic<uint64_t> gAgreements{0};

bool AllZero(const unsigned char* b, size_t n) {
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= b[i];
  return any == 0;
}

}  // namespace

std::unique_ptr<X25519Key> X25519Key::Generate() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  const bool made = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!made) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<X25519Key> k(new (std::nothrow) X25519Key(key));
  if (k == nullptr) EVP_PKEY_free(key);
  return k;
}

std::unique_ptr<X25519Key> X25519Key::FromPrivate(const unsigned char privateKey[kX25519Size]) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey, kX25519Size);
  if (key == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<X25519Key> k(new (std::nothrow) X25519Key(key));
  if (k == nullptr) EVP_PKEY_free(key);
  return k;
}

X25519Key::~X25519Key() { EVP_PKEY_free(key_); }

bool X25519Key::PublicKey(unsigned char out[kX25519Size]) const {
  size_t n = kX25519Size;
  return EVP_PKEY_get_raw_public_key(key_, out, &n) == 1 && n == kX25519Size;
}

bool X25519Key::PrivateKey(unsigned char out[kX25519Size]) const {
  size_t n = kX25519Size;
  return EVP_PKEY_get_raw_private_key(key_, out, &n) == 1 && n == kX25519Size;
}

bool X25519Key::Agree(const unsigned char peer[kX25519Size], unsigned char out[kX25519Size]) const {
  gAgreements.fetch_add(1, std::memory_order_relaxed);
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, kX25519Size);
  EVP_PKEY_CTX* ctx = other != nullptr ? EVP_PKEY_CTX_new(key_, nullptr) : nullptr;
  size_t n = kX25519Size;
  // OpenSSL refuses an all-zero result itself; the check below says so
  // here too, whatever the version.
  const bool agreed = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                      EVP_PKEY_derive_set_peer(ctx, other) == 1 &&
                      EVP_PKEY_derive(ctx, out, &n) == 1 && n == kX25519Size &&
                      !AllZero(out, kX25519Size);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(other);
  if (!agreed) {
    OPENSSL_cleanse(out, kX25519Size);
    ERR_clear_error();
  }
  return agreed;
}

bool X25519(const unsigned char scalar[kX25519Size], const unsigned char u[kX25519Size],
            unsigned char out[kX25519Size]) {
  std::unique_ptr<X25519Key> key = X25519Key::FromPrivate(scalar);
  return key != nullptr && key->Agree(u, out);
}

bool HkdfSha256(const unsigned char* ikm, size_t ikmLength, const unsigned char* salt,
                size_t saltLength, const unsigned char* info, size_t infoLength, unsigned char* out,
                size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (ctx == nullptr) {
    ERR_clear_error();
    return false;
  }
  char digest[] = "SHA256";
  // The casts drop const only for OSSL_PARAM's sake; HKDF copies its inputs.
  OSSL_PARAM params[5];
  size_t p = 0;
  params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm),
                                                  ikmLength);
  if (saltLength != 0) {
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<unsigned char*>(salt), saltLength);
  }
  if (infoLength != 0) {
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<unsigned char*>(info), infoLength);
  }
  params[p] = OSSL_PARAM_construct_end();
  const bool derived = EVP_KDF_derive(ctx, out, n, params) == 1;
  EVP_KDF_CTX_free(ctx);  // wipes what it copied
  if (!derived) {
    OPENSSL_cleanse(out, n);
    ERR_clear_error();
  }
  return derived;
}

namespace {

bool OneMessage(bool seal, const EVP_CIPHER* aead, const unsigned char key[kAeadKeySize],
                const unsigned char* aad, size_t aadLength, const unsigned char* in, size_t n,
                unsigned char* out) {
  static const unsigned char kZeroNonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int length = 0;
  int tail = 0;
  bool done = EVP_CipherInit_ex(ctx, aead, nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_get_key_length(ctx) == int(kAeadKeySize) &&
              EVP_CIPHER_CTX_get_iv_length(ctx) == int(sizeof kZeroNonce) &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, kZeroNonce, seal ? 1 : 0) == 1;
  if (done && !seal) {
    done = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                               const_cast<unsigned char*>(in + n)) == 1;
  }
  done = done && (aadLength == 0 || EVP_CipherUpdate(ctx, nullptr, &length, aad, int(aadLength)) == 1) &&
         (n == 0 || EVP_CipherUpdate(ctx, out, &length, in, int(n)) == 1) &&
         EVP_CipherFinal_ex(ctx, out + n, &tail) == 1;
  if (done && seal) done = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + n) == 1;
  EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
  if (!done) {
    OPENSSL_cleanse(out, seal ? n + kAeadTagSize : n);
    ERR_clear_error();
  }
  return done;
}

}  // namespace

bool SealOnce(const EVP_CIPHER* aead, const unsigned char key[kAeadKeySize],
              const unsigned char* aad, size_t aadLength, const unsigned char* plain, size_t n,
              unsigned char* out) {
  return OneMessage(true, aead, key, aad, aadLength, plain, n, out);
}

bool OpenOnce(const EVP_CIPHER* aead, const unsigned char key[kAeadKeySize],
              const unsigned char* aad, size_t aadLength, const unsigned char* sealed, size_t n,
              unsigned char* out) {
  return OneMessage(false, aead, key, aad, aadLength, sealed, n, out);
}

uint64_t KeyAgreementCount() { return gAgreements.load(std::memory_order_relaxed); }

}  // namespace qcpack
