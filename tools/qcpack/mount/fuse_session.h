// The FUSE side of a mount: whether FUSE is there, and serving a mounted
// archive's tree on a directory until it is unmounted. Built with libfuse3
// where the build found it, else as a stub that says it was not.
#ifndef QCPACK_TOOLS_MOUNT_FUSE_SESSION_H_
#define QCPACK_TOOLS_MOUNT_FUSE_SESSION_H_

#include <string>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/mount/mounted_archive.h"

namespace qcpack_cli {
namespace mount {

// False, with why, when this build or this machine cannot mount.
bool FuseAvailable(std::string* why);

// Mounts the archive's tree read-only on options.directory and serves it
// (in the background unless options.foreground) until it is unmounted
// (fusermount3 -u, or a signal). The exit status: 0, 1 when a damaged
// group was met, 2 when it could not be mounted.
int ServeMount(MountedArchive& archive, const MountOptions& options, Console& console);

}  // namespace mount
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_FUSE_SESSION_H_
