// The key of an archive packed to recipients: 32 random bytes drawn for
// the archive, wrapped to every recipient in a key block (the library's
// QCWrapKey, under this tool's purpose), and opened with the identity of
// any one of them. The MAC key that authenticates the archive comes from
// it; nothing is derived from a key text, and the packing machine keeps
// no secret once the archive is written.
#ifndef QCPACK_TOOLS_CRYPTO_ARCHIVE_KEY_WRAP_H_
#define QCPACK_TOOLS_CRYPTO_ARCHIVE_KEY_WRAP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/crypto/secret.h"

namespace qcpack_cli {

// What the wrappings are made for, so that no key block of another use
// (a piece's, another program's) opens as an archive's.
constexpr char kArchiveKeyPurpose[] = "qcpack archive key 2";
constexpr const char* kArchiveMacKeyLabel = "qcpack archive mac key 2";

// Draws an archive key, wraps it to the recipients (lines, as
// ReadRecipients gives them) with the AEAD of the cipher (3 or 4) into
// *keyBlock, and gives its MAC key. False with a reason.
bool WrapArchiveKey(const std::string& recipients, uint16_t cipher, std::vector<unsigned char>* keyBlock,
                    SecretBytes* macKey, std::string* error);

// Opens the key block with the identities (identity lines) and gives the
// archive's MAC key: a status of qcpack/recipients.h, QC_KEY_TEXT_OK on
// success (QC_KEY_TEXT_NOT_OPENED: none of the identities is a recipient).
int UnwrapArchiveKey(const SecretBytes& identities, uint16_t cipher, const std::vector<unsigned char>& keyBlock,
                     SecretBytes* macKey);

// The key check of an archive to recipients: under the MAC key, the
// header's covered bytes and the whole key block, so that neither can be
// changed or swapped for another archive's.
Digest RecipientKeyCheck(const SecretBytes& macKey, const char* label, const std::vector<unsigned char>& covered,
                         const std::vector<unsigned char>& keyBlock);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_CRYPTO_ARCHIVE_KEY_WRAP_H_
