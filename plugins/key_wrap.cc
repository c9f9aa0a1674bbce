// QCWrapKey and QCUnwrapKey: a host's own key in the key block of the
// recipient ciphers, under a purpose of the host's.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "plugins/key_block.h"
#include "plugins/recipient_keys.h"
#include "qcpack/recipients.h"

namespace qcpack {
namespace {

// Host wrappings have a version of their own, apart from the pieces'.
constexpr uint8_t kHostWrapVersion = 1;

// The use of a host's key block; false when the cipher or purpose is out of range.
bool HostUse(uint16_t cipher, const char* purpose, KeyBlockUse* use) {
  if (purpose == nullptr) return false;
  const size_t n = std::strlen(purpose);
  if (n == 0 || n > kMaxPurposeLength) return false;
  const EVP_CIPHER* aead = cipher == QC_CIPHER_RECIPIENTS_AES256_GCM          ? EVP_aes_256_gcm()
                           : cipher == QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305 ? EVP_chacha20_poly1305()
                                                                              : nullptr;
  if (aead == nullptr) return false;
  *use = KeyBlockUse{kHostWrapVersion, cipher, aead, purpose};
  return true;
}

}  // namespace
}  // namespace qcpack

int QCWrapKey(const QString& recipients, uint16_t cipher, const char* purpose,
              const unsigned char key[QC_WRAPPED_KEY_SIZE], unsigned char* block, size_t* length) {
  using namespace qcpack;
  KeyBlockUse use{0, 0, nullptr};
  if (key == nullptr || block == nullptr || length == nullptr || !HostUse(cipher, purpose, &use)) {
    return QC_KEY_TEXT_FAILED;
  }
  std::vector<PublicKey> parsed;
  const int status = ParseRecipients(recipients, &parsed, nullptr);
  if (status != QC_KEY_TEXT_OK) return status;
  std::vector<unsigned char> made;
  if (!WrapFileKey(use, key, parsed, &made)) return QC_KEY_TEXT_FAILED;
  std::memcpy(block, made.data(), made.size());
  *length = made.size();
  return QC_KEY_TEXT_OK;
}

size_t QCKeyBlockLength(const unsigned char* block, size_t available) {
  return block == nullptr ? 0 : qcpack::KeyBlockLength(block, available);
}

int QCUnwrapKey(const QString& identities, uint16_t cipher, const char* purpose, const unsigned char* block,
                size_t length, unsigned char key[QC_WRAPPED_KEY_SIZE]) {
  using namespace qcpack;
  KeyBlockUse use{0, 0, nullptr};
  if (key == nullptr || !HostUse(cipher, purpose, &use)) return QC_KEY_TEXT_FAILED;
  if (block == nullptr || length > kMaxKeyBlockSize || KeyBlockLength(block, length) != length) {
    return QC_KEY_TEXT_BAD_BLOCK;
  }
  std::vector<std::shared_ptr<const RecipientIdentity>> parsed;
  const int status = ParseIdentities(identities, &parsed);
  if (status != QC_KEY_TEXT_OK) return status;
  unsigned char opened[kFileKeySize];
  for (const auto& identity : parsed) {
    if (UnwrapFileKey(use, block, uint32_t(length), *identity, opened)) {
      std::memcpy(key, opened, kFileKeySize);
      OPENSSL_cleanse(opened, sizeof opened);
      return QC_KEY_TEXT_OK;
    }
  }
  return QC_KEY_TEXT_NOT_OPENED;
}
