// The extractor's links and nodes: symbolic and hard links, kept to be
// made at the end, and device nodes and FIFOs; and the end itself, links
// then the directories' own times and modes.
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

bool Extractor::WasRestored(const struct stat& st) {
  const std::pair<uint64_t, uint64_t> id(uint64_t(st.st_dev), uint64_t(st.st_ino));
  // While copies are made (side by side, each adding its own), those they
  // add are not looked at: a copy is made only from a file that is not one.
  std::lock_guard<std::mutex> lock(restoredMutex_);
  return std::binary_search(restored_.begin(), restored_.begin() + std::ptrdiff_t(restoredSorted_), id);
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
    const auto changed = changedHolders_.find(entry.target);
    if (changed != changedHolders_.end()) {
      // Named with the copy it links to, as not packed whole.
      changed_.emplace_back(entry.path, changed->second);
      return Problem();
    }
    if (lost_.count(entry.target) != 0) {
      return Make(Problem::kRefused, "damaged entry " + Quoted(entry.path) + ": the file it links to, " +
                                         Quoted(entry.target) + ", is damaged");
    }
    if (excludes_ != nullptr && excludes_->Excluded(entry.target)) {
      return Make(Problem::kFailed, "cannot restore the link " + Quoted(entry.path) + ": its file " +
                                        Quoted(entry.target) + " is left out by --exclude");
    }
    return Make(Problem::kFailed, "cannot restore the link " + Quoted(entry.path) + ": " + Quoted(entry.target) +
                                      " is not a restored file (from a pipe, name it too: the file comes before its links)");
  }
  // And only to the file this run restored there: a file that was there
  // and stayed (the archive's was refused, or damaged) is not the link's.
  // Its content is not at hand any more to make a copy of, and a copy
  // would not be the one file the archive holds under both names: the
  // link is named as not restored, as its file was (left as it is, without
  // a word, with --skip-old-files).
  if (!WasRestored(st)) {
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
  restoredSorted_ = restored_.size();
  // Files that share their content with one restored before them are
  // files too: a hard link may name them.
  if (!copies_.empty()) {
    MakeCopies(console);
    if (Interrupted()) return;
    std::sort(restored_.begin(), restored_.end());
    restoredSorted_ = restored_.size();
  }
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
