// The directory an unpack restores into.
#ifndef QCPACK_TOOLS_RESTORE_RESTORE_ROOT_H_
#define QCPACK_TOOLS_RESTORE_RESTORE_ROOT_H_

#include <string>

#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {

// Opens the directory to restore into, making it (and its parents) first.
bool OpenRestoreRoot(const std::string& path, UniqueFd* root, std::string* error);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_RESTORE_ROOT_H_
