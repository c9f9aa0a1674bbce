// An unnamed file for the tool's own scratch bytes (what it must keep of
// every entry when that is more than its memory budget): in $TMPDIR, else
// /tmp; O_TMPFILE where the file system has it, else a name removed at
// once, so nothing is left behind whatever ends the process.
#ifndef QCPACK_TOOLS_SCRATCH_FILE_H_
#define QCPACK_TOOLS_SCRATCH_FILE_H_

#include <string>

#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {

// Empty, with errno set, when neither can be made; *dir tells where it was
// tried.
UniqueFd OpenScratchFile(std::string* dir);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_SCRATCH_FILE_H_
