/*
 * Opens one regular file, notes its size and modification time once, and serves reads at given
 * positions checked against that size. Open must succeed before any read. Each pread carries its
 * own offset, so threads share the descriptor without a common file position.
 */
#include "tools/qcpack/mount/archive_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace mount {

bool ArchiveFile::Open(const std::string& path, std::string* error) {
  fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd_ || fstat(fd_.get(), &st) != 0) {
    *error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "'" + path + "' is not a file: mount reads an archive where its groups stand";
    return false;
  }
  size_ = uint64_t(st.st_size);
  mtime_ = int64_t(st.st_mtime);
  return true;
}

bool ArchiveFile::ReadAt(uint64_t offset, size_t n, unsigned char* to) const {
  // Subtracting keeps offset + n from overflowing: with size_ 100, offset 90 and n 20, 20 > 10
  // refuses.
  if (offset > size_ || n > size_ - offset) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t k = pread(fd_.get(), to + done, n - done, off_t(offset + done));
    if (k < 0 && errno == EINTR) continue;
    // Zero is an end of file before size_, as when the file shrank after Open.
    if (k <= 0) return false;
    done += size_t(k);
    bytesRead_ += uint64_t(k);
  }
  return true;
}

}  // namespace mount
}  // namespace qcpack_cli
