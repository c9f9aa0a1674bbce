#include "tools/qcpack/restore/extract_support.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {
namespace extract {

std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

Problem Make(Problem::Kind kind, std::string message) {
  Problem p;
  p.kind = kind;
  p.message = std::move(message);
  return p;
}

Problem Failed(const std::string& what, const std::string& path, int error) {
  return Make(Problem::kFailed, "cannot " + what + " " + Quoted(path) + ": " + ErrnoText(error));
}

bool WriteSparse(int fd, const unsigned char* data, size_t length, uint64_t offset, const std::string& path,
                 std::string* error) {
  constexpr size_t kBlock = 4096;
  static const unsigned char zeros[kBlock] = {};
  size_t at = 0;
  while (at < length) {
    // The run up to the next block boundary, or a whole block.
    const size_t into = size_t((offset + at) % kBlock);
    const size_t n = std::min(length - at, kBlock - into);
    size_t runEnd = at + n;
    // Zeros need no write even in part of a block: the file is new, and a
    // block whose parts all come as zeros, in whatever calls, stays a hole.
    const bool hole = std::memcmp(data + at, zeros, n) == 0;
    if (hole) {
      at = runEnd;
      continue;
    }
    // Gather the following blocks that are not zeros into one write.
    while (runEnd < length) {
      const size_t m = std::min(length - runEnd, kBlock);
      if (std::memcmp(data + runEnd, zeros, m) == 0) break;
      runEnd += m;
    }
    while (at < runEnd) {
      const ssize_t w = pwrite(fd, data + at, runEnd - at, static_cast<off_t>(offset + at));
      if (w < 0) {
        if (errno == EINTR && !Interrupted()) continue;
        *error = "cannot write " + Quoted(path) + ": " + ErrnoText(errno);
        return false;
      }
      at += size_t(w);
    }
  }
  return true;
}

struct timespec Stamp(int64_t seconds, uint32_t nanoseconds) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(nanoseconds);
  return t;
}


}  // namespace extract
}  // namespace qcpack_cli
