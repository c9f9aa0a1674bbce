#include "tools/qcpack/io/archive_input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {


bool ArchiveInput::Open(const std::string& path, bool forceTty, std::string* error) {
  if (path == "-") {
    name_ = "standard input";
    if (isatty(STDIN_FILENO) && !forceTty) {
      *error = "refusing to read an archive from a terminal (name a file, use a pipe, or --force-tty)";
      return false;
    }
    fd_.Reset(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  } else {
    name_ = Quoted(path);
    fd_.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!fd_) {
    *error = "cannot open " + name_ + ": " + ErrnoText(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd_.get(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = name_ + " is a directory";
      return false;
    }
    regular_ = S_ISREG(st.st_mode);
    if (regular_) {
      size_ = static_cast<uint64_t>(st.st_size);
      posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
  }
  return true;
}

void ArchiveInput::OpenMemory(const unsigned char* data, size_t size, const std::string& name) {
  name_ = name;
  inMemory_ = true;
  regular_ = true;
  memory_ = memoryStart_ = data;
  memoryLeft_ = size;
  size_ = size;
}

size_t ArchiveInput::Fill(size_t n) {
  while (end_ - start_ < n && !eof_ && error_.empty()) {
    if (Interrupted()) {
      error_ = "interrupted";
      break;
    }
    // An archive in memory is read ahead no further than it goes, so a small
    // one never costs a buffer of the full read-ahead.
    const size_t ahead = inMemory_ ? std::min<size_t>(readAhead_, memoryLeft_) : readAhead_;
    if (buffer_.size() - start_ < n + ahead) {
      // Move what is left to the front, and grow only when that is not enough.
      if (end_ > start_) std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (buffer_.size() < n + ahead) buffer_.resize(n + ahead);
    }
    if (inMemory_) {
      const size_t k = std::min(memoryLeft_, buffer_.size() - end_);
      if (k == 0) eof_ = true;
      if (k != 0) std::memcpy(buffer_.data() + end_, memory_, k);
      memory_ += k;
      memoryLeft_ -= k;
      bytesRead_ += k;
      end_ += k;
      continue;
    }
    if (!regular_) {
      struct pollfd p = {fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;  // timed out or interrupted: look at the flag again
    }
    ssize_t k = read(fd_.get(), buffer_.data() + end_, std::min(buffer_.size() - end_, start_ + n + readAhead_ - end_));
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = "cannot read " + name_ + ": " + ErrnoText(errno);
      break;
    }
    if (k == 0) eof_ = true;
    end_ += size_t(k);
    bytesRead_ += uint64_t(k);
  }
  return end_ - start_;
}

bool ArchiveInput::ReadAt(uint64_t offset, size_t n, std::vector<unsigned char>* out) {
  if (!seekable() || offset > size_ || n > size_ - offset) return false;
  out->resize(n);
  return ReadAt(offset, n, out->data());
}

bool ArchiveInput::ReadAt(uint64_t offset, size_t n, unsigned char* to) {
  if (!seekable() || offset > size_ || n > size_ - offset) return false;
  if (inMemory_) {
    std::memcpy(to, memoryStart_ + offset, n);
    bytesRead_ += n;
    return true;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t k = pread(fd_.get(), to + done, n - done, static_cast<off_t>(offset + done));
    if (k < 0 && errno == EINTR && !Interrupted()) continue;
    if (k <= 0) return false;
    done += size_t(k);
    bytesRead_ += uint64_t(k);
  }
  return true;
}

void ArchiveInput::Consume(size_t n) {
  if (n > end_ - start_) n = end_ - start_;
  start_ += n;
  offset_ += n;
}

}  // namespace qcpack_cli
