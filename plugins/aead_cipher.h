// Encryption 1 (AES-256-GCM) and 2 (ChaCha20-Poly1305): one piece of
// ciphertext per buffer, each opened on its own.
//
// A piece (the packed pair) is:
//   version (1)     1
//   cipher (1)      the encryption number, 1 or 2
//   log2N (1) r (1) p (1)   the scrypt cost of the key
//   salt (16)       the scrypt salt
//   nonce (12)      a counter, little-endian, unique under the key
//   ciphertext      as long as the plain bytes
//   tag (16)
// The 33 bytes before the ciphertext are authenticated with it.
#ifndef QCPACK_PLUGINS_AEAD_CIPHER_H_
#define QCPACK_PLUGINS_AEAD_CIPHER_H_

#include <cstdint>

#include <openssl/types.h>

#include "qcpack/plugin.h"

namespace qcpack {

enum PieceOffset : uint32_t {
  kPieceVersion = 0,
  kPieceCipher = 1,
  kPieceLog2N = 2,
  kPieceR = 3,
  kPieceP = 4,
  kPieceSalt = 5,
  kPieceNonce = 21,
  kPieceHeaderSize = 33,
};
constexpr uint8_t kPieceFormatVersion = 1;
constexpr uint32_t kNonceSize = 12;
constexpr uint32_t kTagSize = 16;
constexpr uint32_t kPieceOverhead = kPieceHeaderSize + kTagSize;

// Plain bytes per piece: the most a packing stage's 16-bit buffer count
// names. Unpacking gathers a whole piece, 49 bytes more, in its buffer.
constexpr uint32_t kCipherMaxPlain = 65535;
constexpr uint32_t kCipherPackCapacity = kCipherMaxPlain;
constexpr uint32_t kCipherUnpackCapacity = kCipherMaxPlain + kPieceOverhead;  // 65,584

constexpr uint16_t kAes256GcmCipher = 1;
constexpr uint16_t kChaCha20Poly1305Cipher = 2;

// A cipher of this layout around an AEAD of OpenSSL with a 32-byte key, a
// 12-byte nonce and a 16-byte tag; null when out of memory.
QEnDec* NewAeadCipher(uint16_t number, const char* name, const EVP_CIPHER* (*aead)());

// The factories registered under 1 and 2.
QEnDec* NewAes256GcmCipher();
QEnDec* NewChaCha20Poly1305Cipher();

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_AEAD_CIPHER_H_
