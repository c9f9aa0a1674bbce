// list of an archive of the current format: from the index alone when the
// archive is a file and its index is intact, else by a scan of every group.
#ifndef QCPACK_TOOLS_READ_LIST_H_
#define QCPACK_TOOLS_READ_LIST_H_

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/io/archive_input.h"

namespace qcpack_cli {

namespace format {

// list of an archive that starts with format 2's magic.
int ListArchive(ArchiveInput& input, const ListOptions& options, const ArchiveKeyOpener& openKey,
                Console& console);

}  // namespace format

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_LIST_H_
