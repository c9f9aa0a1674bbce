// The small tools the extractor's files share: a path's parts, problems
// and their messages, writing a new file sparsely, and time stamps.
#ifndef QCPACK_TOOLS_RESTORE_EXTRACT_SUPPORT_H_
#define QCPACK_TOOLS_RESTORE_EXTRACT_SUPPORT_H_

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/restore/extract.h"

namespace qcpack_cli {
namespace extract {

// The parts of a path between its slashes, empty ones too.
std::vector<std::string> Parts(const std::string& path);
Problem Make(Problem::Kind kind, std::string message);
// "cannot <what> <path>: <the error's text>".
Problem Failed(const std::string& what, const std::string& path, int error);
// Writes the bytes at an offset of a file that is new (reads as zeros
// where nothing was written), leaving out every piece of zeros up to a
// 4 KiB block boundary: a file restored from an archive is as sparse as its bytes allow,
// and the file's size is set apart (ftruncate) for a hole at its end.
bool WriteSparse(int fd, const unsigned char* data, size_t length, uint64_t offset, const std::string& path,
                 std::string* error);
struct timespec Stamp(int64_t seconds, uint32_t nanoseconds);

}  // namespace extract
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_EXTRACT_SUPPORT_H_
