// The commands on an archive of format 1, as run.cc picks them: unpack,
// verify and list read it (nothing writes it any more).
#ifndef QCPACK_TOOLS_FORMAT1_COMMANDS_H_
#define QCPACK_TOOLS_FORMAT1_COMMANDS_H_

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/io/archive_input.h"

namespace qcpack_cli {
namespace format1 {

// unpack or verify (options.verifyOnly) of the archive `input` starts
// with, by any magic but format 2's; its reader says what is not format 1.
int UnpackArchive(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
                  Console& console);
// list: every entry, by a scan of the archive.
int ListArchive(ArchiveInput& input, const ListOptions& options, Console& console);

}  // namespace format1
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_FORMAT1_COMMANDS_H_
