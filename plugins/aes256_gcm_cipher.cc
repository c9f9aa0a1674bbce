// Encryption 1: AES-256-GCM.
#include <openssl/evp.h>

#include "plugins/aead_cipher.h"

// Passes EVP_aes_256_gcm itself, uncalled, so NewAeadCipher decides when to fetch the cipher.
QEnDec* qcpack::NewAes256GcmCipher() {
  return NewAeadCipher(kAes256GcmCipher, "AES-256-GCM", &EVP_aes_256_gcm);
}
