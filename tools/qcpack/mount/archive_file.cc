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
  if (offset > size_ || n > size_ - offset) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t k = pread(fd_.get(), to + done, n - done, off_t(offset + done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    done += size_t(k);
    bytesRead_ += uint64_t(k);
  }
  return true;
}

bool FramesAt::Next(Frame* f) {
  if (!Have(format::kFrameHead)) return false;
  const uint32_t length = Load32(window_.data() + at_ + 1);
  if (length > format::kMaxDataRecord || !Have(format::kFrameOverhead + length) ||
      !GoodFrame(window_.data() + at_, window_.size() - at_, f)) {
    return false;
  }
  at_ += f->rawLength;
  return true;
}

bool FramesAt::Have(size_t need) {
  if (window_.size() - at_ >= need) return true;
  window_.erase(window_.begin(), window_.begin() + std::ptrdiff_t(at_));
  at_ = 0;
  const size_t want = size_t(std::min<uint64_t>(end_ - readTo_, std::max(need - window_.size(), kPortion)));
  if (want == 0) return false;
  const size_t had = window_.size();
  window_.resize(had + want);
  if (!file_.ReadAt(readTo_, want, window_.data() + had)) {
    window_.resize(had);
    return false;
  }
  readTo_ += want;
  return window_.size() >= need;
}

}  // namespace mount
}  // namespace qcpack_cli
