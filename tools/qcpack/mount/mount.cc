/*
 * Checks the mount point and FUSE, then opens the archive whole before serving it, so a wrong key
 * or unreadable index ends the command with nothing mounted.
 */
#include "tools/qcpack/mount/mount.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/mount/fuse_session.h"
#include "tools/qcpack/mount/mounted_archive.h"

namespace qcpack_cli {

int RunMount(const MountOptions& options, const ArchiveKeyOpener& openKey, Console& console) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory passes.
  if (stat(options.directory.c_str(), &st) != 0) {
    console.Error("cannot mount on " + Quoted(options.directory) + ": " + std::strerror(errno));
    return kExitError;
  }
  if (!S_ISDIR(st.st_mode)) {
    console.Error("cannot mount on " + Quoted(options.directory) + ": not a directory");
    return kExitError;
  }
  // Said before a key is asked for.
  std::string why;
  if (!mount::FuseAvailable(&why)) {
    console.Error(why);
    return kExitError;
  }
  mount::MountedArchive archive;
  // Zero means opened; any other status, such as kExitDamage for an unreadable index, becomes the
  // command's own.
  if (int rc = archive.Open(options, openKey, console)) return rc;
  return mount::ServeMount(archive, options, console);
}

}  // namespace qcpack_cli
