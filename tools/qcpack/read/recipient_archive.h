// Opening an archive packed to recipients: its key block, read from the
// first intact of its two copies, opened with the identities given (-i),
// and the header checked against it.
#ifndef QCPACK_TOOLS_READ_RECIPIENT_ARCHIVE_H_
#define QCPACK_TOOLS_READ_RECIPIENT_ARCHIVE_H_

#include <vector>

#include <qcpack/settings.h>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/crypto/identity_file.h"
#include "tools/qcpack/crypto/keys.h"
#include "tools/qcpack/crypto/secret.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/archive_input.h"

namespace qcpack_cli {

// Reads the key-block records that stand right after the header records:
// the first copy whose CRC and length are good (said when it is the
// second), both consumed. 0, or the exit status after saying why (both
// copies damaged: damage, and nothing is read).
int ReadKeyBlock(ArchiveInput& in, Console& console, std::vector<unsigned char>* keyBlock);

// Reads the identities, opens the key block with them and checks the
// header's key check: 0 with the archive's MAC key and the identities
// (for the key ring of the pieces), or the exit status after saying why:
// no identity given (a key, if one is given, opens nothing here), none
// that opens the archive (a wrong key, nothing done), a wrong passphrase,
// or a header that does not match its key block (damage).
int OpenRecipientArchive(const format::Header& header, const std::vector<unsigned char>& keyBlock,
                         const IdentitySource& source, const KeySource& key, Console& console, SecretBytes* macKey,
                         SecretBytes* identities);

// What a reader of format 2 does first with the keys: for an archive to
// recipients, ReadKeyBlock and OpenRecipientArchive, and the identities
// into the ring that every worker's unpacker shares (each packer's file
// key is then unwrapped once); 0 or the exit status after saying why. Any
// other archive given identities and no key: refused (nothing in it is
// for an identity), unless not encrypted and allowed.
int OpenRecipientKeys(const format::Header& header, ArchiveInput& input, const IdentitySource& identities,
                      const KeySource& key, bool allowUnencrypted, Console& console, SecretBytes* macKey,
                      QCUnpackKeyRing* ring);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_RECIPIENT_ARCHIVE_H_
