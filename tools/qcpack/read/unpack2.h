// Reading archive format 2: unpack, verify and list.
#ifndef QCPACK_TOOLS_UNPACK2_H_
#define QCPACK_TOOLS_UNPACK2_H_

#include <cstdint>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/io/archive_input.h"

namespace qcpack_cli {

// unpack or verify (options.verifyOnly) of a format-2 archive.
int UnpackArchive2(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
                   Console& console);
// list: from the index alone when the archive is a file and its index is
// intact, else by a scan of every group.
int ListArchive2(ArchiveInput& input, const ListOptions& options, const ArchiveKeyOpener& openKey,
                 Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_UNPACK2_H_
