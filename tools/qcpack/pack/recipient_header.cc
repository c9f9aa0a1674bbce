#include "tools/qcpack/pack/recipient_header.h"

#include "tools/qcpack/crypto/archive_key_wrap.h"

namespace qcpack_cli {

bool MakeRecipientHeader(const std::string& recipients, uint16_t cipher, format::Header* header,
                         std::vector<unsigned char>* keyBlock, SecretBytes* macKey, std::string* error) {
  header->flags |= format::kFlagEncrypted | format::kFlagRecipients;
  header->cipher = cipher;
  // No key text: nothing is derived, and the header names no cost or salt.
  header->macKdf = KdfParams{0, 0, 0};
  if (!WrapArchiveKey(recipients, cipher, keyBlock, macKey, error)) return false;
  header->keyCheck = RecipientKeyCheck(*macKey, format::kKeyCheckLabel, header->EncodeCovered(), *keyBlock);
  return true;
}

void AppendKeyBlockRecords(std::vector<unsigned char>& out, const std::vector<unsigned char>& keyBlock) {
  // Two copies, as of the header: a flipped bit in one leaves the other.
  format::AppendRecord(out, format::kKeyBlock, keyBlock.data(), keyBlock.size());
  format::AppendRecord(out, format::kKeyBlock, keyBlock.data(), keyBlock.size());
}

}  // namespace qcpack_cli
