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

namespace qcpack_cli {
namespace {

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

// Writes the bytes at an offset of a file that is new (reads as zeros
// where nothing was written), leaving out every piece of zeros up to a
// 4 KiB block boundary: a file restored from an archive is as sparse as its bytes allow,
// and the file's size is set apart (ftruncate) for a hole at its end.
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

}  // namespace

void Problem::Report(Console& console) const {
  if (kind == kRefused) {
    console.Damage(message);
  } else if (kind == kExists) {
    console.Existing(message);
  } else if (kind != kNone && kind != kSkipped) {
    console.Error(message);
  }
}

const char* UnsafeName(const std::string& path) {
  if (path.empty()) return "its name is empty";
  if (path.find('\0') != std::string::npos) return "its name holds a zero byte";
  if (path[0] == '/') return "its name is absolute";
  for (const std::string& part : Parts(path)) {
    if (part == "..") return "its name contains '..'";
    if (part.empty() || part == ".") return "its name has empty or '.' parts";
  }
  return nullptr;
}

Extractor::Extractor(UniqueFd root, bool force, bool keepModes)
    : root_(std::make_shared<const UniqueFd>(std::move(root))),
      force_(force),
      keepModes_(keepModes),
      sameOwner_(geteuid() == 0) {
  // An unnamed temporary is linked in through /proc: without it, a named one.
  if (access("/proc/self/fd", F_OK) != 0) unnamed_.store(false);
  // Read once, before any worker runs: umask() can only be read by setting it.
  umask_ = umask(0);
  umask(umask_);
  // Folders stay open while entries go into them: as many as the limit on
  // descriptors leaves room for beside the workers' files.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max && limit.rlim_cur < 8192) {
      limit.rlim_cur = limit.rlim_max < 8192 ? limit.rlim_max : 8192;
      setrlimit(RLIMIT_NOFILE, &limit);
      getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 128) maxDirs_ = size_t(limit.rlim_cur) / 2;
  }
}

Problem Extractor::Directory(const std::string& path, const std::string& entryPath, bool create,
                             DirHandle* out) {
  if (path.empty()) {
    *out = root_;
    return Problem();
  }
  {
    std::lock_guard<std::mutex> lock(dirMutex_);
    auto it = dirs_.find(path);
    if (it != dirs_.end()) {
      *out = it->second;
      return Problem();
    }
  }
  const size_t slash = path.rfind('/');
  const std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string part = slash == std::string::npos ? path : path.substr(slash + 1);
  DirHandle parent;
  Problem p = Directory(parentPath, entryPath, create, &parent);
  if (p) return p;
  const int at = parent->get();
  int fd = -1;
  // A few attempts: another worker may be making or replacing the same
  // directory meanwhile.
  for (int attempt = 0; attempt < 4; ++attempt) {
    fd = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || !create) break;
    if (errno == ENOENT) {
      if (mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
        return Failed("create the directory", path, errno);
      }
      continue;
    }
    if ((errno != ELOOP && errno != ENOTDIR) || !force_) break;
    // With -f what is in the way of a directory is replaced, as a
    // directory entry there would replace it: the result does not depend
    // on which of the two comes first.
    struct stat st;
    if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      break;
    }
    if (S_ISLNK(st.st_mode)) break;
    if (!S_ISDIR(st.st_mode) && unlinkat(at, part.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
      return Failed("replace", path, errno);
    }
  }
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    if ((error == ELOOP || error == ENOTDIR) &&
        fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return Make(Problem::kRefused, "refusing to restore " + Quoted(entryPath) +
                                           ": it would pass through the symbolic link " +
                                           Quoted(path));
      }
      return Make(Problem::kFailed, "cannot restore " + Quoted(entryPath) + ": " + Quoted(path) +
                                        " is not a directory");
    }
    return Failed("open the directory", path, error);
  }
  DirHandle handle = std::make_shared<const UniqueFd>(fd);
  std::lock_guard<std::mutex> lock(dirMutex_);
  // Holders keep their handle alive: dropping the table only closes
  // folders nobody is using.
  if (dirs_.size() >= maxDirs_) dirs_.clear();
  auto inserted = dirs_.emplace(path, handle);
  *out = inserted.first->second;
  return Problem();
}

bool Extractor::OwnerOf(const Entry& entry, uid_t* uid, gid_t* gid) {
  if (!sameOwner_ || !entry.extras) return false;
  *uid = entry.uid;
  *gid = entry.gid;
  if (numericOwner_) return true;
  std::lock_guard<std::mutex> lock(ownerMutex_);
  if (!entry.owner.empty()) {
    auto it = users_.find(entry.owner);
    if (it == users_.end()) {
      struct passwd pw, *found = nullptr;
      char buffer[4096];
      const uid_t byName = getpwnam_r(entry.owner.c_str(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr
                               ? found->pw_uid : entry.uid;
      it = users_.emplace(entry.owner, byName).first;
    }
    *uid = it->second;
  }
  if (!entry.group.empty()) {
    auto it = groups_.find(entry.group);
    if (it == groups_.end()) {
      struct group gr, *found = nullptr;
      char buffer[4096];
      const gid_t byName = getgrnam_r(entry.group.c_str(), &gr, buffer, sizeof buffer, &found) == 0 && found != nullptr
                               ? found->gr_gid : entry.gid;
      it = groups_.emplace(entry.group, byName).first;
    }
    *gid = it->second;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> Extractor::AttributesWanted(const Entry& entry) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& x : entry.xattrs) {
    const bool user = x.first.compare(0, 5, "user.") == 0;
    const bool acl = x.first == "system.posix_acl_access" || x.first == "system.posix_acl_default";
    if ((xattrs_ && user) || (acls_ && acl)) out.push_back(x);
  }
  return out;
}

Problem Extractor::SetAttributesOf(int fd, const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& xattrs) const {
  for (const auto& x : xattrs) {
    if (fsetxattr(fd, x.first.c_str(), x.second.data(), x.second.size(), 0) != 0) {
      return Failed("set the attribute " + x.first + " of", path, errno);
    }
  }
  return Problem();
}

mode_t Extractor::ModeOf(const Entry& entry) const {
  const mode_t stored = static_cast<mode_t>(entry.mode & 07777);
  if (!keepModes_) return stored & 01777 & ~umask_;
  // Set-user-ID and set-group-ID of a file are kept only by root, and only
  // with the owner they were stored with (else a user's program would
  // run as root); a directory's set-group-ID is harmless.
  if (entry.type == EntryType::kDirectory || (geteuid() == 0 && sameOwner_ && entry.extras)) return stored;
  return stored & 01777;
}

Problem Extractor::OpenParent(const std::string& path, bool create, DirHandle* parent,
                              std::string* leaf) {
  const size_t slash = path.rfind('/');
  Problem p = Directory(slash == std::string::npos ? "" : path.substr(0, slash), path, create, parent);
  if (p) return p;
  *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return Problem();
}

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

Problem Extractor::MakeDirectory(const Entry& entry) {
  DirHandle holder;
  std::string leaf;
  Problem p = OpenParent(entry.path, true, &holder, &leaf);
  if (p) return p;
  const UniqueFd& dir = *holder;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (mkdirat(dir.get(), leaf.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return Failed("create the directory", entry.path, errno);
    struct stat st;
    if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return Failed("create the directory", entry.path, errno);
    }
    if (S_ISDIR(st.st_mode)) break;
    if (!force_ || attempt > 1) {
      return Existing(Quoted(entry.path) + " already exists and is not a directory" +
                      (force_ ? "" : " (use -f to replace it)"));
    }
    // A worker restoring something below it may have made it a directory
    // meanwhile: then the next attempt finds one.
    if (unlinkat(dir.get(), leaf.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
      return Failed("replace", entry.path, errno);
    }
  }
  // Compact: what Finish sets, resolved now.
  DirectoryFixups::Fixup f;
  f.path = entry.path;
  f.mode = ModeOf(entry);
  f.mtimeSec = entry.mtimeSec;
  f.mtimeNsec = entry.mtimeNsec;
  uid_t uid;
  gid_t gid;
  if (OwnerOf(entry, &uid, &gid)) {
    f.owner = true;
    f.uid = uid;
    f.gid = gid;
  }
  f.xattrs = AttributesWanted(entry);
  std::string error;
  if (!directories_.Add(f, &error)) return Make(Problem::kFailed, error);
  return Problem();
}

Problem Extractor::Existing(std::string message) const {
  return Make(skipExisting_ ? Problem::kSkipped : Problem::kExists, std::move(message));
}

Problem Extractor::ClearDirectory(int dir, const std::string& leaf, const std::string& path) {
  if (!force_) {
    return Existing("cannot restore " + Quoted(path) + ": a directory is in the way");
  }
  if (unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) {
      return Existing("cannot restore " + Quoted(path) + ": a directory that is not empty is in the way");
    }
    return Failed("replace the directory", path, errno);
  }
  {
    // A handle kept open on it would lead into the removed directory.
    std::lock_guard<std::mutex> lock(dirMutex_);
    dirs_.erase(path);
  }
  // Its mode and time, if an earlier entry made it, are not set at the end.
  DirectoryFixups::Fixup gone;
  gone.path = path;
  gone.removed = true;
  std::string error;
  if (!directories_.Add(gone, &error)) return Make(Problem::kFailed, error);
  return Problem();
}

void Extractor::AddSymlink(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  symlinks_.push_back(entry);
}

Problem Extractor::MakeSymlink(const Entry& entry) {
  DirHandle holder;
  std::string leaf;
  Problem p = OpenParent(entry.path, true, &holder, &leaf);
  if (p) return p;
  const UniqueFd& dir = *holder;
  if (symlinkat(entry.target.c_str(), dir.get(), leaf.c_str()) != 0) {
    if (errno != EEXIST) return Failed("create the link", entry.path, errno);
    struct stat st;
    if (!force_ || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      return Existing(Quoted(entry.path) + " already exists; not overwritten" +
                      std::string(force_ ? "" : " (use -f)"));
    }
    if (unlinkat(dir.get(), leaf.c_str(), 0) != 0 ||
        symlinkat(entry.target.c_str(), dir.get(), leaf.c_str()) != 0) {
      return Failed("create the link", entry.path, errno);
    }
  }
  uid_t uid;
  gid_t gid;
  if (OwnerOf(entry, &uid, &gid) && fchownat(dir.get(), leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed("set the owner of", entry.path, errno);
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, Stamp(entry.mtimeSec, entry.mtimeNsec)};
  if (utimensat(dir.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed("set the time of", entry.path, errno);
  }
  return Problem();
}

Problem Extractor::MakeNode(const Entry& entry) {
  DirHandle holder;
  std::string leaf;
  Problem p = OpenParent(entry.path, true, &holder, &leaf);
  if (p) return p;
  const UniqueFd& dir = *holder;
  const mode_t kind = entry.type == EntryType::kFifo ? S_IFIFO
                      : entry.type == EntryType::kCharDevice ? S_IFCHR : S_IFBLK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (mknodat(dir.get(), leaf.c_str(), kind | 0600, static_cast<dev_t>(entry.rdev)) == 0) break;
    if (errno != EEXIST) return Failed("create", entry.path, errno);
    struct stat st;
    if (!force_ || attempt > 0 || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Existing(Quoted(entry.path) + " already exists; not overwritten" +
                      std::string(force_ ? "" : " (use -f)"));
    }
    if (S_ISDIR(st.st_mode)) {
      if (Problem c = ClearDirectory(dir.get(), leaf, entry.path)) return c;
    } else if (unlinkat(dir.get(), leaf.c_str(), 0) != 0) {
      return Failed("replace", entry.path, errno);
    }
  }
  uid_t uid;
  gid_t gid;
  if (OwnerOf(entry, &uid, &gid) && fchownat(dir.get(), leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed("set the owner of", entry.path, errno);
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, Stamp(entry.mtimeSec, entry.mtimeNsec)};
  if (fchmodat(dir.get(), leaf.c_str(), ModeOf(entry), 0) != 0 ||
      utimensat(dir.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed("set the mode and time of", entry.path, errno);
  }
  return Problem();
}

void Extractor::AddHardLink(const Entry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  hardLinks_.push_back(entry);
}

Problem Extractor::MakeHardLink(const Entry& entry) {
  if (const char* unsafe = UnsafeName(entry.target)) {
    return Make(Problem::kRefused, "refusing to restore the link " + Quoted(entry.path) + ": its target " + unsafe);
  }
  DirHandle from;
  std::string fromLeaf;
  Problem p = OpenParent(entry.target, false, &from, &fromLeaf);
  struct stat st;
  // Only to a file restored below the root, never through a link.
  if (p || fstatat(from->get(), fromLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return Make(Problem::kFailed, "cannot restore the link " + Quoted(entry.path) + ": " + Quoted(entry.target) +
                                      " is not a restored file (from a pipe, name it too: the file comes before its links)");
  }
  // And only to the file this run restored there: a file that was there
  // and stayed (the archive's was refused, or damaged) is not the link's.
  // Its content is not at hand any more to make a copy of, and a copy
  // would not be the one file the archive holds under both names: the
  // link is named as not restored, as its file was (left as it is, without
  // a word, with --skip-old-files).
  if (!std::binary_search(restored_.begin(), restored_.end(),
                          std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino)))) {
    return Existing("cannot restore the link " + Quoted(entry.path) + ": " + Quoted(entry.target) +
                    " is there but was not restored from this archive");
  }
  DirHandle to;
  std::string leaf;
  p = OpenParent(entry.path, true, &to, &leaf);
  if (p) return p;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (linkat(from->get(), fromLeaf.c_str(), to->get(), leaf.c_str(), 0) == 0) return Problem();
    if (errno != EEXIST) return Failed("create the link", entry.path, errno);
    struct stat there;
    if (!force_ || attempt > 0 || fstatat(to->get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(there.st_mode)) {
      return Existing(Quoted(entry.path) + " already exists; not overwritten" +
                      std::string(force_ ? "" : " (use -f)"));
    }
    if (there.st_dev == st.st_dev && there.st_ino == st.st_ino) return Problem();  // already one
    if (unlinkat(to->get(), leaf.c_str(), 0) != 0) return Failed("replace", entry.path, errno);
  }
  return Problem();
}

void Extractor::SetDirectory(const DirectoryFixups::Fixup& f, Console& console) {
  DirHandle holder;
  std::string leaf;
  Problem p = OpenParent(f.path, false, &holder, &leaf);
  if (!p) {
    const UniqueFd& dir = *holder;
    UniqueFd fd(openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct timespec times[2] = {{0, UTIME_OMIT}, Stamp(f.mtimeSec, f.mtimeNsec)};
    if (fd && f.owner && fchown(fd.get(), f.uid, f.gid) != 0) {
      p = Failed("set the owner of", f.path, errno);
    } else if (!fd || fchmod(fd.get(), static_cast<mode_t>(f.mode)) != 0 ||
        futimens(fd.get(), times) != 0) {
      p = Failed("set the mode and time of", f.path, errno);
    } else {
      p = SetAttributesOf(fd.get(), f.path, f.xattrs);
    }
  }
  p.Report(console);
}

void Extractor::Finish(Console& console) {
  // Hard links first, to files that are all in place, and before any
  // symbolic link exists that a name could pass through.
  std::sort(restored_.begin(), restored_.end());
  std::sort(hardLinks_.begin(), hardLinks_.end(),
            [](const Entry& a, const Entry& b) { return a.index < b.index; });
  for (const Entry& e : hardLinks_) {
    if (Interrupted()) return;
    MakeHardLink(e).Report(console);
  }
  std::sort(symlinks_.begin(), symlinks_.end(),
            [](const Entry& a, const Entry& b) { return a.index < b.index; });
  for (const Entry& e : symlinks_) {
    if (Interrupted()) return;
    MakeSymlink(e).Report(console);
  }
  // Deepest first, so that a directory made read-only is left alone after.
  std::string error;
  const bool replayed = directories_.Replay([&](const DirectoryFixups::Fixup& f) {
    if (!Interrupted()) SetDirectory(f, console);
  }, &error);
  if (!replayed) console.Error(error + "; the modes and times of directories are not all set");
  if (const uint64_t more = console.ExistingUnsaid()) {
    console.Error("and " + std::to_string(more) + (more == 1 ? " more entry exists" : " more entries exist") +
                  " already; not overwritten (-f overwrites, --skip-old-files leaves them without a word)");
  }
}

}  // namespace qcpack_cli
