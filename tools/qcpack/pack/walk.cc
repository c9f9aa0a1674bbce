#include "tools/qcpack/pack/walk.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "tools/qcpack/format/framing.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

bool StoredName(const std::string& operand, std::string* stored, bool* droppedPrefix,
                std::string* error) {
  std::vector<std::string> parts;
  size_t at = 0;
  bool leading = true;
  *droppedPrefix = !operand.empty() && operand[0] == '/';
  while (at <= operand.size()) {
    size_t end = operand.find('/', at);
    if (end == std::string::npos) end = operand.size();
    std::string part = operand.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (leading) {
        *droppedPrefix = true;
        continue;
      }
      *error = "refusing to pack " + Quoted(operand) + ": it has '..' after its start";
      return false;
    }
    leading = false;
    parts.push_back(part);
  }
  stored->clear();
  for (const std::string& p : parts) {
    if (!stored->empty()) *stored += '/';
    *stored += p;
  }
  return true;
}

namespace {

// Walks operands on the calling thread, handing each entry to the sink
// as it is found; the names it has stored and the files met with more
// than one link are its own, the rest the caller's.
class Walker {
 public:
  // REQUIRES: skip, settings, console and sink outlive the walker.
  // overlap: more than one operand, so that a name may be met twice.
  Walker(const std::vector<FileId>& skip, const WalkSettings& settings, Console& console,
         const std::function<void(Entry&&)>& sink, bool overlap)
      : skip_(skip), settings_(settings), console_(console), sink_(sink), overlap_(overlap) {}

  void Operand(const std::string& operand) {
    std::string stored;
    std::string error;
    bool dropped = false;
    if (!StoredName(operand, &stored, &dropped, &error)) {
      console_.Error(error);
      return;
    }
    if (dropped && !stored.empty()) {
      console_.Warning("storing " + Quoted(operand) + " as " + Quoted(stored));
    }
    std::string source = operand;
    if (!settings_.directory.empty() && (operand.empty() || operand[0] != '/')) {
      source = settings_.directory + (settings_.directory.back() == '/' ? "" : "/") + operand;
    }
    operandDev_ = 0;
    operandDevSet_ = false;
    Visit(source, stored);
  }

 private:
  // An error that leaves an entry out: said, and kept for the archive.
  void LeftOut(const std::string& stored, const std::string& message) {
    console_.Error(message);
    if (settings_.leftOut) settings_.leftOut(stored, message);
  }

  bool Skipped(const struct stat& st) const {
    return std::any_of(skip_.begin(), skip_.end(),
                       [&](const FileId& id) { return id.dev == st.st_dev && id.ino == st.st_ino; });
  }

  // The entry's type and what goes with it (size, link target, device,
  // owner, extended attributes) from its stat. False when it is left out
  // (said).
  bool Describe(const std::string& source, const struct stat& st, Entry* e) {
    if (S_ISREG(st.st_mode)) {
      e->type = EntryType::kFile;
      e->size = static_cast<uint64_t>(st.st_size);
      e->sparse = uint64_t(st.st_blocks) * 512 < e->size;
    } else if (S_ISDIR(st.st_mode)) {
      e->type = EntryType::kDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      e->type = EntryType::kSymlink;
      char target[format::kMaxLinkTarget + 1];
      ssize_t n = readlink(source.c_str(), target, sizeof target);
      if (n < 0) {
        LeftOut(e->path, "cannot read the link " + Quoted(source) + ": " + ErrnoText(errno));
        return false;
      }
      if (n == 0 || size_t(n) > format::kMaxLinkTarget) {
        LeftOut(e->path, "the target of the link " + Quoted(source) + " is empty or too long; left out");
        return false;
      }
      // Exactly the target's bytes: the entry is copied into the index.
      e->target.assign(target, size_t(n));
    } else if (settings_.extended && S_ISFIFO(st.st_mode)) {
      e->type = EntryType::kFifo;
    } else if (settings_.extended && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
      e->type = S_ISCHR(st.st_mode) ? EntryType::kCharDevice : EntryType::kBlockDevice;
      e->rdev = static_cast<uint64_t>(st.st_rdev);
    } else {
      console_.Warning(Quoted(source) + " is not a file, directory or link" +
                       (settings_.extended ? ", fifo or device" : "") + "; left out");
      return false;
    }
    if (settings_.extended) {
      e->extras = true;
      e->uid = st.st_uid;
      e->gid = st.st_gid;
      e->owner = UserName(st.st_uid);
      e->group = GroupName(st.st_gid);
      if ((settings_.xattrs || settings_.acls) && e->type != EntryType::kSymlink) ReadXattrs(source, e);
    }
    return true;
  }

  void Visit(const std::string& source, const std::string& stored) {
    // Left out before it is looked at, as tar does: an excluded directory
    // is not read.
    if (!stored.empty() && settings_.selection != nullptr && settings_.selection->Excluded(stored)) return;
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) {
      LeftOut(stored, "cannot read " + Quoted(source) + ": " + ErrnoText(errno));
      return;
    }
    if (settings_.oneFileSystem) {
      if (!operandDevSet_) {
        operandDev_ = st.st_dev;
        operandDevSet_ = true;
      } else if (st.st_dev != operandDev_) {
        // As tar says it: the mount point and what is below it stay out.
        console_.Warning(Quoted(source) + " is on a different file system; not packed");
        return;
      }
    }
    if (Skipped(st)) {
      if (!stored.empty()) console_.Warning(Quoted(source) + " is the archive being written; left out");
      return;
    }
    if (stored.size() > format::kMaxPath) {
      LeftOut(stored, "the name of " + Quoted(source) + " is longer than " +
                     std::to_string(format::kMaxPath) + " bytes; left out");
      return;
    }
    Entry e;
    e.path = stored;
    e.source = source;
    e.mode = st.st_mode & 07777;
    e.mtimeSec = st.st_mtim.tv_sec;
    e.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    e.ctimeSec = st.st_ctim.tv_sec;
    e.ctimeNsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    e.ino = static_cast<uint64_t>(st.st_ino);
    e.links = static_cast<uint64_t>(st.st_nlink);
    if (!Describe(source, st, &e)) return;
    // A file met again under another name is stored once, as a link to
    // the name it was first packed under.
    if (settings_.extended && e.type == EntryType::kFile && st.st_nlink > 1 && !stored.empty() &&
        (!overlap_ || seen_.count(stored) == 0)) {
      auto first = links_.emplace(std::make_pair(st.st_dev, st.st_ino), stored);
      if (!first.second) {
        e.type = EntryType::kHardLink;
        e.size = 0;
        e.target = first.first->second;
      }
    }
    const bool directory = e.type == EntryType::kDirectory;
    // One operand's walk meets each name once: the names are kept (a
    // hundred bytes each) only when operands may overlap.
    if (!stored.empty() && (!overlap_ || seen_.insert(stored).second)) {
      e.index = count_++;
      sink_(std::move(e));
    }
    if (directory) Children(source, stored);
  }

  void Children(const std::string& source, const std::string& stored) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(source.c_str()), closedir);
    if (!dir) {
      LeftOut(stored, "cannot read the directory " + Quoted(source) + ": " + ErrnoText(errno) +
                          "; what is in it is left out");
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* d = readdir(dir.get())) {
      std::string name = d->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) {
      LeftOut(stored, "cannot read all of the directory " + Quoted(source) + ": " + ErrnoText(errno));
    }
    dir.reset();
    std::sort(names.begin(), names.end());
    const std::string base = source.empty() || source.back() == '/' ? source : source + "/";
    for (const std::string& name : names) {
      if (Interrupted()) return;
      Visit(base + name, stored.empty() ? name : stored + "/" + name);
    }
  }

  // The attributes asked for, as many as an item header holds (60,000
  // bytes with the names leave room for the owner, the group and a map of
  // extents at their largest within its 16-bit length).
  void ReadXattrs(const std::string& source, Entry* e) {
    std::vector<char> names(65536);
    const ssize_t n = llistxattr(source.c_str(), names.data(), names.size());
    if (n <= 0) return;
    size_t room = 60000 - std::min<size_t>(60000, e->path.size() + e->target.size());
    for (size_t at = 0; at < size_t(n);) {
      const std::string name(names.data() + at);
      at += name.size() + 1;
      const bool user = name.compare(0, 5, "user.") == 0;
      const bool acl = name == "system.posix_acl_access" || name == "system.posix_acl_default";
      if (!((settings_.xattrs && user) || (settings_.acls && acl)) || name.size() > 255) continue;
      std::vector<char> value(65536);
      const ssize_t v = lgetxattr(source.c_str(), name.c_str(), value.data(), value.size());
      if (v < 0) {
        console_.Warning("cannot read the attribute " + name + " of " + Quoted(source) + ": " + ErrnoText(errno));
        continue;
      }
      if (1 + name.size() + 2 + size_t(v) > room) {
        console_.Warning("the attributes of " + Quoted(source) + " do not fit; " + name + " is left out");
        continue;
      }
      room -= 1 + name.size() + 2 + size_t(v);
      e->xattrs.emplace_back(name, std::string(value.data(), size_t(v)));
    }
  }

  // Names as tar stores them: at most 255 bytes, else none.
  std::string UserName(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    std::string name;
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) name = found->pw_name;
    if (name.size() > 255) name.clear();
    return users_[uid] = name;
  }
  std::string GroupName(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    struct group gr, *found = nullptr;
    char buffer[4096];
    std::string name;
    if (getgrgid_r(gid, &gr, buffer, sizeof buffer, &found) == 0 && found != nullptr) name = found->gr_name;
    if (name.size() > 255) name.clear();
    return groups_[gid] = name;
  }

  const std::vector<FileId>& skip_;
  const WalkSettings& settings_;
  std::map<std::pair<dev_t, ino_t>, std::string> links_;  // files of more than one name
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
  Console& console_;
  const std::function<void(Entry&&)>& sink_;
  uint64_t count_ = 0;
  const bool overlap_;
  std::set<std::string> seen_;
  dev_t operandDev_ = 0;
  bool operandDevSet_ = false;
};

}  // namespace

void WalkEach(const std::vector<std::string>& operands, const std::vector<FileId>& skip,
              const WalkSettings& settings, Console& console, const std::function<void(Entry&&)>& sink) {
  Walker walker(skip, settings, console, sink, operands.size() > 1);
  for (const std::string& operand : operands) walker.Operand(operand);
}

std::vector<Entry> Walk(const std::vector<std::string>& operands, const std::vector<FileId>& skip,
                        const WalkSettings& settings, Console& console) {
  std::vector<Entry> entries;
  WalkEach(operands, skip, settings, console, [&](Entry&& e) { entries.push_back(std::move(e)); });
  return entries;
}

}  // namespace qcpack_cli
