// Encryption 3: AES-256-GCM to recipients.
#include <openssl/evp.h>

#include "plugins/recipient_cipher.h"

QEnDec* qcpack::NewRecipientsAesCipher() {
  return NewRecipientCipher(kRecipientsAesCipher, "X25519 recipients, AES-256-GCM", &EVP_aes_256_gcm);
}
