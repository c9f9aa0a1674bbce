#include "tools/qcpack/io/scratch_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace qcpack_cli {

UniqueFd OpenScratchFile(std::string* dir) {
  const char* env = getenv("TMPDIR");
  *dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
  int fd = open(dir->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = *dir + "/qcpack-scratch-XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  return UniqueFd(fd);
}

}  // namespace qcpack_cli
