// Encryption 2: ChaCha20-Poly1305.
#include <openssl/evp.h>

#include "plugins/aead_cipher.h"

// Shares encryption 1's piece layout; only the number, name and AEAD differ.
QEnDec* qcpack::NewChaCha20Poly1305Cipher() {
  return NewAeadCipher(kChaCha20Poly1305Cipher, "ChaCha20-Poly1305", &EVP_chacha20_poly1305);
}
