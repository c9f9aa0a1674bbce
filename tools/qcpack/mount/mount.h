// qcpack mount ARCHIVE DIR: the archive's tree, read-only, on DIR
// through FUSE, each read decoding only the groups it needs.
#ifndef QCPACK_TOOLS_MOUNT_MOUNT_H_
#define QCPACK_TOOLS_MOUNT_MOUNT_H_

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/archive_key.h"

namespace qcpack_cli {

// The exit status: 0 when unmounted, 1 when a damaged group was met, 2 when
// it could not mount (no FUSE, DIR not a directory, not an archive, a wrong key).
int RunMount(const MountOptions& options, const ArchiveKeyOpener& openKey, Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_MOUNT_H_
