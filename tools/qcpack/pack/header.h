// The archive header pack writes: the settings, and with encryption the
// salts and costs of the MAC key and of the library's key, and the key
// check.
#ifndef QCPACK_TOOLS_PACK_HEADER_H_
#define QCPACK_TOOLS_PACK_HEADER_H_

#include <string>
#include <vector>

#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/secret.h"
#include "tools/qcpack/format/records.h"

namespace qcpack_cli {

// Fills *header from the options; with encryption also *macKey, and to
// recipients *keyBlock, the archive key wrapped to them. typed: the key
// came from the prompt, and *key becomes its stretched text. False with a
// reason.
// REQUIRES: key is not null when options.encrypt.
bool MakeHeader(const PackOptions& options, SecretBytes* key, bool typed, format::Header* header,
                SecretBytes* macKey, std::vector<unsigned char>* keyBlock, std::string* error);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PACK_HEADER_H_
