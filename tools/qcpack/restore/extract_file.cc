// The extractor's files: made as temporaries, written (whole, or part by
// part from any thread), and given their names when verified.
#include "tools/qcpack/restore/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/restore/extract_support.h"

namespace qcpack_cli {

using namespace extract;

std::unique_ptr<Extractor::File> Extractor::CreateFile(const Entry& entry, Problem* problem) {
  if (!force_) {
    // Refused (or skipped) now, before its bytes are written anywhere.
    DirHandle dir;
    std::string leaf;
    struct stat st;
    if (!OpenParent(entry.path, false, &dir, &leaf) &&
        fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      *problem = Existing(Quoted(entry.path) + " already exists; not overwritten (use -f)");
      return nullptr;
    }
  }
  if (unnamed_.load(std::memory_order_relaxed)) {
    const int fd = openat(root_->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::unique_ptr<File> file(new File(this, nullptr, UniqueFd(fd), "", "", entry, force_, ModeOf(entry)));
      OwnerOf(entry, &file->uid_, &file->gid_);
      file->xattrs_ = AttributesWanted(entry);
      return file;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      *problem = Failed("create", entry.path, errno);
      return nullptr;
    }
    unnamed_.store(false, std::memory_order_relaxed);  // not here: a name beside it, as before
  }
  return CreateNamedTemporary(entry, problem);
}

std::unique_ptr<Extractor::File> Extractor::CreateNamedTemporary(const Entry& entry, Problem* problem) {
  DirHandle dir;
  std::string leaf;
  *problem = OpenParent(entry.path, true, &dir, &leaf);
  if (*problem) return nullptr;
  struct stat st;
  if (fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *problem = ClearDirectory(dir->get(), leaf, entry.path);
      if (*problem) return nullptr;
    }
    if (!force_) {
      *problem = Existing(Quoted(entry.path) + " already exists; not overwritten (use -f)");
      return nullptr;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary =
        ".qcpack-" + std::to_string(getpid()) + "-" + std::to_string(counter_.fetch_add(1)) + ".part";
    int fd = openat(dir->get(), temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::unique_ptr<File> file(
          new File(this, std::move(dir), UniqueFd(fd), temporary, leaf, entry, force_, ModeOf(entry)));
      OwnerOf(entry, &file->uid_, &file->gid_);
      file->xattrs_ = AttributesWanted(entry);
      return file;
    }
    if (errno != EEXIST) break;
  }
  *problem = Failed("create", entry.path, errno);
  return nullptr;
}

Extractor::File::File(Extractor* owner, DirHandle dir, UniqueFd fd, std::string temporary,
                      std::string leaf, const Entry& entry, bool force, uint32_t mode)
    : owner_(owner),
      dir_(std::move(dir)),
      fd_(std::move(fd)),
      temporary_(std::move(temporary)),
      leaf_(std::move(leaf)),
      path_(entry.path),
      mode_(mode),
      size_(entry.size),
      mtimeSec_(entry.mtimeSec),
      mtimeNsec_(entry.mtimeNsec),
      force_(force) {}

Extractor::File::~File() {
  if (!temporary_.empty() && dir_) {
    fd_.Reset();
    unlinkat(dir_->get(), temporary_.c_str(), 0);
  }
}

bool Extractor::File::WriteAt(const unsigned char* data, size_t length, uint64_t offset,
                              std::string* error) {
  if (discarded_.load(std::memory_order_relaxed)) return true;
  return WriteSparse(fd_.get(), data, length, offset, path_, error);
}

void Extractor::File::Discard() {
  if (discarded_.exchange(true)) return;
  if (!temporary_.empty() && dir_) {
    unlinkat(dir_->get(), temporary_.c_str(), 0);
    temporary_.clear();
  }
  // The descriptor stays open for writers still under way (a write that
  // lands after this holds its bytes until the last holder lets go); when
  // this fails, the space comes back once the file is closed.
  if (ftruncate(fd_.get(), 0) != 0) return;
}

Problem Extractor::WriteWholeFile(const Entry& entry, const unsigned char* data, size_t length) {
  DirHandle dir;
  std::string leaf;
  Problem p = OpenParent(entry.path, true, &dir, &leaf);
  if (p) return p;
  int fd = openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    if (errno != EEXIST) return Failed("create", entry.path, errno);
    // Something is there: only a temporary and a rename may replace it.
    std::unique_ptr<File> file = CreateNamedTemporary(entry, &p);
    if (!file) return p;
    std::string error;
    if (!file->Write(data, length, &error)) return Make(Problem::kFailed, error);
    return file->Commit();
  }
  UniqueFd out(fd);
  std::string error;
  if (!WriteSparse(fd, data, length, 0, entry.path, &error) || ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (error.empty()) error = "cannot write " + Quoted(entry.path) + ": " + ErrnoText(errno);
    out.Reset();
    unlinkat(dir->get(), leaf.c_str(), 0);
    return Make(Problem::kFailed, error);
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, Stamp(entry.mtimeSec, entry.mtimeNsec)};
  uid_t uid;
  gid_t gid;
  // The owner before the mode: a change of owner drops set-user-ID.
  if (OwnerOf(entry, &uid, &gid) && fchown(fd, uid, gid) != 0) return Failed("set the owner of", entry.path, errno);
  if (fchmod(fd, ModeOf(entry)) != 0 || futimens(fd, times) != 0) return Failed("set the mode and time of", entry.path, errno);
  if (Problem a = SetAttributesOf(fd, entry.path, AttributesWanted(entry))) return a;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (out.Close() != 0) return Failed("write", entry.path, errno);
  if (known) Restored(st);
  return Problem();
}

void Extractor::Restored(const struct stat& st) {
  std::lock_guard<std::mutex> lock(restoredMutex_);
  restored_.emplace_back(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

bool Extractor::File::Write(const unsigned char* data, size_t length, std::string* error) {
  if (!WriteSparse(fd_.get(), data, length, written_, path_, error)) return false;
  written_ += length;
  return true;
}

Problem Extractor::File::Place() {
  Problem p = owner_->OpenParent(path_, true, &dir_, &leaf_);
  if (p) return p;
  struct stat st;
  if (fstatat(dir_->get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    if (Problem c = owner_->ClearDirectory(dir_->get(), leaf_, path_)) return c;
  }
  // Linked in through /proc, which needs no privilege (AT_EMPTY_PATH does).
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (!force_) {
    if (linkat(AT_FDCWD, self.c_str(), dir_->get(), leaf_.c_str(), AT_SYMLINK_FOLLOW) == 0) return Problem();
    if (errno == EEXIST) return owner_->Existing(Quoted(path_) + " already exists; not overwritten (use -f)");
    return Failed("create", path_, errno);
  }
  // With -f: a name beside it first, then a rename that replaces.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = ".qcpack-" + std::to_string(getpid()) + "-" +
                                  std::to_string(owner_->counter_.fetch_add(1)) + ".part";
    if (linkat(AT_FDCWD, self.c_str(), dir_->get(), temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = temporary;
      return Problem();
    }
    if (errno != EEXIST) break;
  }
  return Failed("create", path_, errno);
}

Problem Extractor::File::Commit() {
  struct timespec times[2] = {{0, UTIME_OMIT}, Stamp(mtimeSec_, mtimeNsec_)};
  if (ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) return Failed("write", path_, errno);
  if (uid_ != uid_t(-1) && fchown(fd_.get(), uid_, gid_) != 0) return Failed("set the owner of", path_, errno);
  if (fchmod(fd_.get(), static_cast<mode_t>(mode_)) != 0 || futimens(fd_.get(), times) != 0) {
    return Failed("set the mode and time of", path_, errno);
  }
  if (Problem a = owner_->SetAttributesOf(fd_.get(), path_, xattrs_)) return a;
  struct stat st;
  const bool known = fstat(fd_.get(), &st) == 0;
  if (!dir_) {
    // Verified: only now do the file and its parent directories appear.
    Problem p = Place();
    if (p || temporary_.empty()) {
      if (fd_.Close() != 0 && !p) return Failed("write", path_, errno);
      if (!p && known) owner_->Restored(st);
      return p;
    }
  }
  if (fd_.Close() != 0) return Failed("write", path_, errno);
  int rc;
  if (force_) {
    rc = renameat(dir_->get(), temporary_.c_str(), dir_->get(), leaf_.c_str());
  } else {
    rc = renameat2(dir_->get(), temporary_.c_str(), dir_->get(), leaf_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // No atomic no-replace rename here: a hard link never replaces either.
      rc = linkat(dir_->get(), temporary_.c_str(), dir_->get(), leaf_.c_str(), 0);
      if (rc == 0) unlinkat(dir_->get(), temporary_.c_str(), 0);
    }
  }
  if (rc != 0) {
    if (errno == EEXIST) {
      return owner_->Existing(Quoted(path_) + " already exists; not overwritten (use -f)");
    }
    return Failed("create", path_, errno);
  }
  temporary_.clear();
  if (known) owner_->Restored(st);
  return Problem();
}

}  // namespace qcpack_cli
