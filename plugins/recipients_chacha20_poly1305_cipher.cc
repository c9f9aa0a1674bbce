// Encryption 4: ChaCha20-Poly1305 to recipients.
#include <openssl/evp.h>

#include "plugins/recipient_cipher.h"

QEnDec* qcpack::NewRecipientsChaChaCipher() {
  return NewRecipientCipher(kRecipientsChaChaCipher, "X25519 recipients, ChaCha20-Poly1305",
                            &EVP_chacha20_poly1305);
}
