// The start of an archive packed to recipients: its header says so and
// names no key derivation, and the archive key, wrapped to the
// recipients, follows the two header copies in two copies of its own.
#ifndef QCPACK_TOOLS_PACK_RECIPIENT_HEADER_H_
#define QCPACK_TOOLS_PACK_RECIPIENT_HEADER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/crypto/secret.h"
#include "tools/qcpack/format/records.h"

namespace qcpack_cli {

// Sets the header of an archive to the recipients (lines) under the
// cipher (3 or 4): its flags, cipher and key check, the key block that
// goes with it and the MAC key of the archive. False with a reason.
bool MakeRecipientHeader(const std::string& recipients, uint16_t cipher, format::Header* header,
                         std::vector<unsigned char>* keyBlock, SecretBytes* macKey, std::string* error);

// The key-block records, both copies, appended after the header records.
void AppendKeyBlockRecords(std::vector<unsigned char>& out, const std::vector<unsigned char>& keyBlock);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PACK_RECIPIENT_HEADER_H_
