// The primitives of the recipient ciphers, over OpenSSL's libcrypto:
// X25519 key agreement, HKDF-SHA-256, and one AEAD message under a key used
// for nothing else.
#ifndef QCPACK_PLUGINS_RECIPIENT_CRYPTO_H_
#define QCPACK_PLUGINS_RECIPIENT_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/types.h>

namespace qcpack {

constexpr size_t kX25519Size = 32;  // private and public keys, shared secrets
constexpr size_t kAeadKeySize = 32;
constexpr size_t kAeadTagSize = 16;

// An X25519 private key held by OpenSSL, which wipes it when freed.
class X25519Key {
 public:
  // A new random key; null when out of memory or randomness.
  static std::unique_ptr<X25519Key> Generate();
  // The key of these 32 bytes (clamped as X25519 clamps them); null when
  // out of memory.
  static std::unique_ptr<X25519Key> FromPrivate(const unsigned char privateKey[kX25519Size]);
  ~X25519Key();
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;

  bool PublicKey(unsigned char out[kX25519Size]) const;
  // The 32 bytes the key was made of; the caller wipes them.
  bool PrivateKey(unsigned char out[kX25519Size]) const;
  // X25519(this key, peer) into out. False when OpenSSL fails or the
  // result is all zero (peer is a point of small order: the secret would
  // be known to anyone). Counts one key agreement, whatever the outcome.
  bool Agree(const unsigned char peer[kX25519Size], unsigned char out[kX25519Size]) const;

 private:
  explicit X25519Key(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

// X25519(scalar, u) as one call: the known-answer tests' view of Agree.
bool X25519(const unsigned char scalar[kX25519Size], const unsigned char u[kX25519Size],
            unsigned char out[kX25519Size]);

// HKDF-SHA-256, extract then expand, into n bytes (at most 255 * 32). An
// empty salt is the hash length of zeros, as HKDF defines it.
bool HkdfSha256(const unsigned char* ikm, size_t ikmLength, const unsigned char* salt,
                size_t saltLength, const unsigned char* info, size_t infoLength, unsigned char* out,
                size_t n);

// One AEAD message under a key that seals nothing else, so its nonce is all
// zero: out receives the n sealed bytes and then the 16-byte tag. Open
// takes the n + 16 bytes and fails when the tag does not match, leaving
// out wiped.
bool SealOnce(const EVP_CIPHER* aead, const unsigned char key[kAeadKeySize],
              const unsigned char* aad, size_t aadLength, const unsigned char* plain, size_t n,
              unsigned char* out);
bool OpenOnce(const EVP_CIPHER* aead, const unsigned char key[kAeadKeySize],
              const unsigned char* aad, size_t aadLength, const unsigned char* sealed, size_t n,
              unsigned char* out);

// X25519 agreements made in the process so far (Agree calls), for tests
// and benchmarks.
uint64_t KeyAgreementCount();

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_RECIPIENT_CRYPTO_H_
