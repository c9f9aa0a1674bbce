// unpack and verify of an archive of the current format.
#ifndef QCPACK_TOOLS_RESTORE_UNPACK_H_
#define QCPACK_TOOLS_RESTORE_UNPACK_H_

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/io/archive_input.h"

namespace qcpack_cli {

namespace format {

// unpack or verify (options.verifyOnly) of an archive that starts with
// format 2's magic.
int UnpackArchive(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
                  Console& console);

}  // namespace format

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_UNPACK_H_
