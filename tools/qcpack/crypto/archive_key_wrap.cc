#include "tools/qcpack/crypto/archive_key_wrap.h"

#include <cstring>

#include <qcpack/recipients.h>

namespace qcpack_cli {
namespace {

// HMAC-SHA256 of the label under the archive key: a key of its own for
// every use the archive key is put to.
void MacKeyOf(const SecretBytes& archiveKey, SecretBytes* macKey) {
  Hasher h(archiveKey.data(), kArchiveMacKeyLabel);
  Digest d = h.Finish();
  SecretBytes out(32);
  std::memcpy(out.data(), d.data(), 32);
  out.resize(32);
  QCSecureWipe(d.data(), d.size());
  *macKey = std::move(out);
}

}  // namespace

bool WrapArchiveKey(const std::string& recipients, uint16_t cipher, std::vector<unsigned char>* keyBlock,
                    SecretBytes* macKey, std::string* error) {
  SecretBytes archiveKey(QC_WRAPPED_KEY_SIZE);
  if (!RandomBytes(archiveKey.data(), QC_WRAPPED_KEY_SIZE)) {
    *error = "no random bytes for the archive's key";
    return false;
  }
  archiveKey.resize(QC_WRAPPED_KEY_SIZE);
  std::vector<unsigned char> block(QC_MAX_KEY_BLOCK_SIZE);
  size_t length = 0;
  const int status = QCWrapKey(QString(recipients.data(), recipients.size()), cipher, kArchiveKeyPurpose,
                               archiveKey.data(), block.data(), &length);
  if (status != QC_KEY_TEXT_OK) {
    *error = std::string("the archive's key cannot be wrapped to the recipients: ") + QCKeyTextStatusText(status);
    return false;
  }
  block.resize(length);
  *keyBlock = std::move(block);
  MacKeyOf(archiveKey, macKey);
  return true;
}

int UnwrapArchiveKey(const SecretBytes& identities, uint16_t cipher, const std::vector<unsigned char>& keyBlock,
                     SecretBytes* macKey) {
  SecretBytes archiveKey(QC_WRAPPED_KEY_SIZE);
  const int status = QCUnwrapKey(QString(identities.chars(), identities.size()), cipher, kArchiveKeyPurpose,
                                 keyBlock.data(), keyBlock.size(), archiveKey.data());
  if (status != QC_KEY_TEXT_OK) return status;
  archiveKey.resize(QC_WRAPPED_KEY_SIZE);
  MacKeyOf(archiveKey, macKey);
  return QC_KEY_TEXT_OK;
}

Digest RecipientKeyCheck(const SecretBytes& macKey, const char* label, const std::vector<unsigned char>& covered,
                         const std::vector<unsigned char>& keyBlock) {
  Hasher check(macKey.data(), label);
  check.Update(covered.data(), covered.size());
  check.Update(keyBlock.data(), keyBlock.size());
  return check.Finish();
}

}  // namespace qcpack_cli
