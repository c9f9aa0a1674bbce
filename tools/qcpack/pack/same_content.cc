#include "tools/qcpack/pack/same_content.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {

uint64_t SameContent::Find(const Entry& e) {
  if (e.type != EntryType::kFile || e.sparse || e.size < kLeastShared) return Entry::kOwnContent;
  std::vector<Candidate>& same = bySize_[e.size];
  Candidate mine;
  mine.index = e.index;
  if (same.empty()) {
    mine.source = e.source;  // read only once a second file of its size comes
    same.push_back(std::move(mine));
    return Entry::kOwnContent;
  }
  mine.hashed = true;
  mine.readable = Hash(e.source, e.size, &mine.digest);
  if (mine.readable) {
    for (Candidate& c : same) {
      if (Hashed(c, e.size) && c.digest == mine.digest) return c.index;
    }
  }
  same.push_back(std::move(mine));
  return Entry::kOwnContent;
}

bool SameContent::Hashed(Candidate& c, uint64_t size) {
  if (!c.hashed) {
    c.hashed = true;
    c.readable = Hash(c.source, size, &c.digest);
    std::string().swap(c.source);
  }
  return c.readable;
}

bool SameContent::Hash(const std::string& source, uint64_t size, Digest* out) {
  UniqueFd fd(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size) return false;
  ++filesRead_;
  if (buffer_.empty()) buffer_.resize(1u << 20);
  Hasher hash(nullptr, "qcpack same content");
  uint64_t at = 0;
  while (at < size) {
    const ssize_t n = pread(fd.get(), buffer_.data(), buffer_.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    hash.Update(buffer_.data(), size_t(n));
    at += uint64_t(n);
    bytesRead_ += uint64_t(n);
  }
  if (at != size) return false;  // it grew while read
  *out = hash.Finish();
  return true;
}

}  // namespace qcpack_cli
