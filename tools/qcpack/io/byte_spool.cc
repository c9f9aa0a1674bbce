#include "tools/qcpack/io/byte_spool.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tools/qcpack/io/scratch_file.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {
namespace {

std::atomic<uint64_t> written{0}, readBytes{0}, reads{0};

bool WriteAll(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written.fetch_add(uint64_t(n), std::memory_order_relaxed);
    data += n;
    length -= size_t(n);
  }
  return true;
}

}  // namespace

bool ByteSpool::Spill() {
  if (memory_.size() < limit_ || !failure_.empty()) return failure_.empty();
  if (!file_) {
    std::string dir;
    file_ = OpenScratchFile(&dir);
    if (!file_) {
      const int error = errno;
      failure_ = "cannot make a temporary file in " + Quoted(dir) + " for the index: " + ErrnoText(error);
      return false;
    }
  }
  if (!WriteAll(file_.get(), memory_.data(), memory_.size())) {
    failure_ = "cannot write the index's temporary file: " + ErrnoText(errno);
    return false;
  }
  spilled_ += memory_.size();
  memory_.clear();
  return true;
}

bool ByteSpool::ReadAll(size_t portion, const std::function<bool(const unsigned char*, size_t)>& sink) {
  if (!failure_.empty()) return false;
  if (spilled_ != 0) {
    std::vector<unsigned char> buffer(size_t(std::min<uint64_t>(portion, spilled_)));
    for (uint64_t at = 0; at < spilled_; at += buffer.size()) {
      const size_t n = size_t(std::min<uint64_t>(buffer.size(), spilled_ - at));
      if (!ReadAt(at, buffer.data(), n) || !sink(buffer.data(), n)) return false;
    }
  }
  for (size_t at = 0; at < memory_.size(); at += portion) {
    if (!sink(memory_.data() + at, std::min(portion, memory_.size() - at))) return false;
  }
  file_.Reset();
  spilled_ = 0;
  std::vector<unsigned char>().swap(memory_);
  return true;
}

bool ByteSpool::ReadAt(uint64_t at, unsigned char* to, size_t n) {
  if (!failure_.empty() || at > size() || n > size() - at) return false;
  while (n > 0 && at < spilled_) {
    const size_t want = size_t(std::min<uint64_t>(n, spilled_ - at));
    const ssize_t got = pread(file_.get(), to, want, static_cast<off_t>(at));
    reads.fetch_add(1, std::memory_order_relaxed);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) readBytes.fetch_add(uint64_t(got), std::memory_order_relaxed);
    if (got <= 0) {
      failure_ = "cannot read the index's temporary file back: " +
                 (got == 0 ? std::string("it is shorter than written") : ErrnoText(errno));
      return false;
    }
    to += got;
    at += uint64_t(got);
    n -= size_t(got);
  }
  if (n > 0) std::memcpy(to, memory_.data() + (at - spilled_), n);
  return true;
}

ByteSpool::FileCounts ByteSpool::Counts() {
  FileCounts c;
  c.written = written.load();
  c.read = readBytes.load();
  c.reads = reads.load();
  return c;
}

const unsigned char* SpoolReader::Take(size_t n) {
  if (failed_ || at_ > spool_.size() || n > spool_.size() - at_) return nullptr;
  if (at_ < bufferAt_ || at_ + n > bufferAt_ + buffer_.size()) {
    const size_t want = size_t(std::min<uint64_t>(std::max(n, window_), spool_.size() - at_));
    buffer_.resize(want);
    bufferAt_ = at_;
    if (!spool_.ReadAt(at_, buffer_.data(), want)) {
      buffer_.clear();
      failed_ = true;
      return nullptr;
    }
  }
  const unsigned char* p = buffer_.data() + (at_ - bufferAt_);
  at_ += n;
  return p;
}

}  // namespace qcpack_cli
