#include "tools/qcpack/read/archive_keys.h"

#include "tools/qcpack/read/recipient_archive.h"

namespace qcpack_cli {

int OpenArchiveKeysOf(const format::Header& header, ArchiveInput& input, const IdentitySource& identities,
                      const KeySource& key, bool allowUnencrypted, const ArchiveKeyOpener& openKey,
                      Console& console, ArchiveKeys* out) {
  if (int rc = OpenRecipientKeys(header, input, identities, key, allowUnencrypted, console, &out->macKey,
                                 &out->ring)) {
    return rc;
  }
  if (header.recipients()) return 0;
  return OpenArchiveKeys(format::KeyHeaderOf(header), format::LibraryKeyParameters(header), key, allowUnencrypted,
                         openKey, console, &out->key, &out->macKey, out->libKey);
}

}  // namespace qcpack_cli
