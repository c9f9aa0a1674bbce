#include "tools/qcpack/restore/restore_root.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

bool OpenRestoreRoot(const std::string& path, UniqueFd* root, std::string* error) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string prefix = path.substr(0, at);
      if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "cannot create the directory " + Quoted(prefix) + ": " + ErrnoText(errno);
        return false;
      }
    }
  }
  root->Reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*root) {
    *error = "cannot open the directory " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  return true;
}

}  // namespace qcpack_cli
