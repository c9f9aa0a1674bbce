#include "tools/qcpack/io/archive_output.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {
namespace {

// The folder and the temporary's name before its six random characters.
void PartialPrefix(const std::string& path, std::string* dir, std::string* prefix) {
  const size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  *prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".partial.";
}

}  // namespace

std::vector<StalePartial> StalePartials(const std::string& path) {
  std::vector<StalePartial> stale;
  std::string dir, prefix;
  PartialPrefix(path, &dir, &prefix);
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(dir.empty() ? "." : dir.c_str()), closedir);
  if (!folder) return stale;
  while (const struct dirent* d = readdir(folder.get())) {
    const std::string name = d->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    UniqueFd fd(open((dir + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A pack still writing it holds a lock on it; one that was killed does not.
    if (flock(fd.get(), LOCK_SH | LOCK_NB) != 0) continue;
    stale.push_back({dir + name, uint64_t(st.st_size)});
  }
  std::sort(stale.begin(), stale.end(),
            [](const StalePartial& a, const StalePartial& b) { return a.path < b.path; });
  return stale;
}

ArchiveOutput::~ArchiveOutput() {
  if (!temporary_.empty()) {
    fd_.Reset();
    unlink(temporary_.c_str());
  }
}

bool ArchiveOutput::Open(const std::string& path, bool forceTty, std::string* error) {
  if (path == "-") {
    shownName_ = "standard output";
    if (isatty(STDOUT_FILENO) && !forceTty) {
      *error = "refusing to write an archive to a terminal (use -o FILE, a pipe, or --force-tty)";
      return false;
    }
    fd_.Reset(dup(STDOUT_FILENO));
    if (!fd_) {
      *error = "cannot use standard output: " + ErrnoText(errno);
      return false;
    }
    struct stat st;
    if (fstat(fd_.get(), &st) == 0) {
      regular_ = S_ISREG(st.st_mode);
      if (regular_) ids_.push_back({st.st_dev, st.st_ino});
    }
    return true;
  }
  shownName_ = Quoted(path);
  path_ = path;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // A device or pipe named on the command line is written in place.
      fd_.Reset(open(path.c_str(), O_WRONLY | O_CLOEXEC));
      if (!fd_) {
        *error = "cannot write " + Quoted(path) + ": " + ErrnoText(errno);
        return false;
      }
      path_.clear();
      return true;
    }
    ids_.push_back({st.st_dev, st.st_ino});
  }
  std::string dir, prefix;
  PartialPrefix(path, &dir, &prefix);
  std::string pattern = dir + prefix + "XXXXXX";
  int fd = mkostemp(&pattern[0], O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  fd_.Reset(fd);
  temporary_ = pattern;
  // Held while it is written, so that no other pack takes it for one left
  // behind (where the file system has no locks, it may be named as such).
  flock(fd, LOCK_EX | LOCK_NB);
  regular_ = true;
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  if (fstat(fd, &st) == 0) ids_.push_back({st.st_dev, st.st_ino});
  return true;
}

bool ArchiveOutput::Write(const unsigned char* data, size_t length, std::string* error) {
  while (length > 0) {
    if (Interrupted()) {
      *error = "interrupted";
      return false;
    }
    if (!regular_) {
      struct pollfd p = {fd_.get(), POLLOUT, 0};
      if (poll(&p, 1, 200) <= 0) continue;  // timed out or interrupted: look at the flag again
    }
    ssize_t n = write(fd_.get(), data, length);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *error = "cannot write " + shownName_ + ": " + ErrnoText(errno);
      return false;
    }
    data += n;
    length -= size_t(n);
  }
  return true;
}

bool ArchiveOutput::Commit(std::string* error) {
  if (fd_.Close() != 0) {
    *error = "cannot write " + shownName_ + ": " + ErrnoText(errno);
    return false;
  }
  if (temporary_.empty()) return true;
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    *error = "cannot create " + Quoted(path_) + ": " + ErrnoText(errno);
    return false;
  }
  temporary_.clear();
  return true;
}

}  // namespace qcpack_cli
