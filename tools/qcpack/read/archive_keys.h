// The keys a reader of format 2 needs for one archive, opened once for
// list, unpack and verify alike: the MAC key, the library's key for the
// pieces (or, for an archive to recipients, the ring of identities every
// worker's unpacker shares), and the key text they came from.
#ifndef QCPACK_TOOLS_READ_ARCHIVE_KEYS_H_
#define QCPACK_TOOLS_READ_ARCHIVE_KEYS_H_

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/crypto/identity_file.h"
#include "tools/qcpack/crypto/keys.h"
#include "tools/qcpack/crypto/secret.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/archive_input.h"

namespace qcpack_cli {

// Owns every secret of the archive it opened and wipes them when it goes:
// whatever path a command leaves by, no key stays behind in memory.
struct ArchiveKeys {
  ArchiveKeys() = default;
  ArchiveKeys(const ArchiveKeys&) = delete;
  ArchiveKeys& operator=(const ArchiveKeys&) = delete;
  ~ArchiveKeys() { QCSecureWipe(libKey, sizeof libKey); }

  // What the workers are lent, or null where the archive needs none.
  const unsigned char* MacKeyFor(const format::Header& h) const { return h.encrypted() ? macKey.data() : nullptr; }
  const unsigned char* LibKeyFor(const format::Header& h) const {
    return h.encrypted() && !h.recipients() ? libKey : nullptr;
  }
  QCUnpackKeyRing* RingFor(const format::Header& h) { return h.recipients() ? &ring : nullptr; }

  SecretBytes key;
  SecretBytes macKey;
  unsigned char libKey[32] = {};
  QCUnpackKeyRing ring;
};

// Opens the keys `header` asks for: an archive to recipients through the
// identities, any other through the key given (or none, when the archive
// is not encrypted and that is allowed). 0, or the exit status after
// saying why.
// REQUIRES: input stands just after the header records.
int OpenArchiveKeysOf(const format::Header& header, ArchiveInput& input, const IdentitySource& identities,
                      const KeySource& key, bool allowUnencrypted, const ArchiveKeyOpener& openKey,
                      Console& console, ArchiveKeys* out);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_ARCHIVE_KEYS_H_
