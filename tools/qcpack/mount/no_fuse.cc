// Built when libfuse3 was not found: mount says so.
#include "tools/qcpack/mount/fuse_session.h"

namespace qcpack_cli {
namespace mount {

bool FuseAvailable(std::string* why) {
  *why = "mount needs FUSE, which was not available when this qcpack was built (libfuse3)";
  return false;
}

int ServeMount(MountedArchive&, const MountOptions&, Console& console) {
  std::string why;
  FuseAvailable(&why);
  console.Error(why);
  return kExitError;
}

}  // namespace mount
}  // namespace qcpack_cli
