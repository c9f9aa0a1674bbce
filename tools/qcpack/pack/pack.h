// qcpack pack: the command that writes an archive, in format 2, the one
// format written (format 1 is read only).
#ifndef QCPACK_TOOLS_PACK_PACK_H_
#define QCPACK_TOOLS_PACK_PACK_H_

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"

namespace qcpack_cli {

// Walks the operands and writes the archive; the exit status.
int RunPack(const PackOptions& options, Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PACK_PACK_H_
