// The extractor's ground: problems and safe names, directories resolved
// below the root one part at a time without following links, owners,
// attributes and modes, and the directories it makes.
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

}  // namespace qcpack_cli
