// Restores entries below one directory and nowhere else. Every name is
// resolved one part at a time from the directory's descriptor without
// following links; files are written to an unnamed temporary (or, where
// the file system has none, under a temporary name) and appear under their
// own, with their parent directories, only when complete and verified;
// links are made after everything else, so no entry can be written
// through one.
#ifndef QCPACK_TOOLS_EXTRACT_H_
#define QCPACK_TOOLS_EXTRACT_H_

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/restore/directory_fixups.h"
#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/base/select.h"
#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {

struct Problem {
  // kExists: something is in the entry's place (an error); kSkipped: the
  // same, left alone without a word (--skip-old-files).
  enum Kind { kNone, kRefused, kExists, kFailed, kSkipped };
  Kind kind = kNone;
  std::string message;
  explicit operator bool() const { return kind != kNone; }
  // Reports it: a refused entry counts as damage, the others as errors
  // (a skipped one is not said).
  void Report(Console& console) const;
};

// Null when the name may be restored, or why it may not: absolute, with
// "..", ".", empty parts or zero bytes.
const char* UnsafeName(const std::string& path);

// A directory held open while entries are restored into it.
using DirHandle = std::shared_ptr<const UniqueFd>;

class Extractor {
 public:
  // A restored file while it is written.
  class File {
   public:
    // dir null: fd is an unnamed temporary, given its name (and its
    // parent directories) by Commit.
    File(Extractor* owner, DirHandle dir, UniqueFd fd, std::string temporary, std::string leaf,
         const Entry& entry, bool force, uint32_t mode);
    ~File();  // removes the temporary unless committed
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool Write(const unsigned char* data, size_t length, std::string* error);
    // Writes at an offset (parts of a large file, from any thread).
    bool WriteAt(const unsigned char* data, size_t length, uint64_t offset, std::string* error);
    // The file ends at `size`, before the end its entry gives (packing
    // found it shorter): Commit sets that length.
    void Cut(uint64_t size) { size_ = size < size_ ? size : size_; }
    // Sets mode and time, then gives the file its name.
    Problem Commit();
    // Gives the file up: its bytes are dropped at once and later writes go
    // nowhere, whoever still holds it, so that a disk it filled has room
    // again for the entries after it. It is never committed.
    void Discard();

   private:
    friend class Extractor;
    Problem Place();  // links the unnamed temporary in under its name

    Extractor* owner_;
    uid_t uid_ = uid_t(-1);  // -1: the owner is left as it is
    std::vector<std::pair<std::string, std::string>> xattrs_;
    gid_t gid_ = gid_t(-1);
    DirHandle dir_;
    UniqueFd fd_;
    std::string temporary_;
    std::string leaf_;
    std::string path_;
    uint32_t mode_;
    uint64_t size_;          // set at Commit: a file that ends in a hole
    uint64_t written_ = 0;   // where Write goes on
    int64_t mtimeSec_;
    uint32_t mtimeNsec_;
    bool force_;
    std::atomic<bool> discarded_{false};
  };

  // root: the directory everything goes below. force: replace existing
  // files and links. keepModes: modes exactly as stored; else, as tar does
  // for a user who is not root, the umask applies and set-user-ID and
  // set-group-ID are dropped.
  Extractor(UniqueFd root, bool force, bool keepModes = false);

  // A file to write the entry into: nothing is made under the entry's
  // name, nor its parent directories, before its Commit.
  std::unique_ptr<File> CreateFile(const Entry& entry, Problem* problem);
  // Restores a whole file whose verified bytes are at hand: created under
  // its own name when nothing is there (no temporary, no rename), else
  // through a temporary that replaces what is there (with force).
  Problem WriteWholeFile(const Entry& entry, const unsigned char* data, size_t length);
  // What is already in an entry's place, without force: refused (an
  // error, the default) or, when skip, left as it is without a word.
  void SetSkipExisting(bool skip) { skipExisting_ = skip; }
  // Owners are given back (as stored, by name unless numeric) only when
  // same; by default when running as root, as tar does.
  void SetOwners(bool same, bool numeric) {
    sameOwner_ = same;
    numericOwner_ = numeric;
  }
  // What --exclude leaves out: a hard link to such a file is refused
  // saying so (the selection outlives the extractor).
  void SetExcludes(const Selection* selection) { excludes_ = selection; }
  // Extended attributes given back (--xattrs: user.*; --acls: ACLs).
  void SetAttributes(bool xattrs, bool acls) {
    xattrs_ = xattrs;
    acls_ = acls;
  }
  // Makes the directory now; its mode and time are set by Finish. Of a
  // name made twice, the later call's mode and time win.
  Problem MakeDirectory(const Entry& entry);
  // A fifo or device, made now (the entry is verified).
  Problem MakeNode(const Entry& entry);
  // The link to an earlier entry is made by Finish, before symbolic links.
  void AddHardLink(const Entry& entry);
  // The link is made by Finish.
  void AddSymlink(const Entry& entry);
  // A file whose content is that of the file this run restored at `from`
  // (verified): copied from it by Finish, before the links, which may
  // name it.
  void AddCopy(const Entry& entry, const std::string& from);
  // The same, from verified bytes the caller keeps at `offset` of `stash`
  // (a file of its own, open until Finish is done) for the file at `holder`.
  // Either way a copy whose bytes are not those its entry's digest names
  // (the file it shares changed before packing read it) is not made.
  void AddStashedCopy(const Entry& entry, int stash, uint64_t offset, const std::string& holder);
  // After Finish: the copies not made so (and the hard links to them),
  // each with the file it shares.
  const std::vector<std::pair<std::string, std::string>>& ChangedCopies() const { return changed_; }
  // How many threads make the copies (1 unless told).
  void SetCopyThreads(unsigned n) { copyThreads_ = n == 0 ? 1 : n; }
  // A file named as damaged (or sharing the content of one that was): not
  // restored, and a hard link to it is named as damaged too.
  void AddLost(const std::string& path);
  // Makes the links, then sets the directories' modes and times, deepest first.
  void Finish(Console& console);

 private:
  // Opens the directory that holds the entry, making missing directories
  // when create; leaf gets the last part of the name.
  Problem OpenParent(const std::string& path, bool create, DirHandle* parent, std::string* leaf);
  // The directory at `path` below the root ("" is the root), opened once
  // and kept open.
  Problem Directory(const std::string& path, const std::string& entryPath, bool create,
                    DirHandle* out);
  Problem MakeSymlink(const Entry& entry);
  Problem MakeHardLink(const Entry& entry);
  struct Copy {
    Entry entry;
    std::string from;  // empty: from the stash
    int stash = -1;
    uint64_t offset = 0;
    std::string holder;  // the file whose content it is
  };
  Problem MakeCopy(const Copy& copy, bool* changed);
  // Every copy, on copyThreads_ threads; what goes wrong said in their order.
  void MakeCopies(Console& console);
  // changed: set when the bytes read are not those the entry's digest names.
  Problem CopyFrom(const Entry& entry, int fd, uint64_t offset, const std::string& from, bool* changed);
  // A file this run gave its name; hard links are made to those alone.
  void Restored(const struct stat& st);
  // The owner an entry gets on disk; false to leave it as it is.
  bool OwnerOf(const Entry& entry, uid_t* uid, gid_t* gid);
  // The entry's attributes that are asked for, set on an open file.
  Problem SetAttributesOf(int fd, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& xattrs) const;
  std::vector<std::pair<std::string, std::string>> AttributesWanted(const Entry& entry) const;
  // The mode an entry of this type gets on disk.
  mode_t ModeOf(const Entry& entry) const;
  void SetDirectory(const DirectoryFixups::Fixup& fixup, Console& console);
  // With force, a directory in the way of a later entry that is not one
  // goes when it is empty (as tar does); else why it stays.
  Problem ClearDirectory(int dir, const std::string& leaf, const std::string& path);
  // The problem of an entry whose place is taken, as SetSkipExisting says.
  Problem Existing(std::string message) const;

  // The file's place once it is verified; only a temporary beside it.
  std::unique_ptr<File> CreateNamedTemporary(const Entry& entry, Problem* problem);

  DirHandle root_;
  bool force_;
  bool skipExisting_ = false;
  bool keepModes_;
  mode_t umask_;
  std::atomic<bool> unnamed_{true};  // O_TMPFILE works here
  bool sameOwner_;
  bool numericOwner_ = false;
  bool xattrs_ = false;
  bool acls_ = false;
  std::mutex ownerMutex_;
  std::map<std::string, uid_t> users_;
  std::map<std::string, gid_t> groups_;
  std::vector<Entry> hardLinks_;
  std::vector<Copy> copies_;
  std::vector<std::pair<std::string, std::string>> changed_;
  std::map<std::string, std::string> changedHolders_;  // of changed_, the copies
  unsigned copyThreads_ = 1;
  std::set<std::string> lost_;
  const Selection* excludes_ = nullptr;
  // Of restored_, the first ones are sorted (the rest were made by Finish).
  size_t restoredSorted_ = 0;
  // Among the sorted ones: a file this run gave its name.
  bool WasRestored(const struct stat& st);
  // Device and inode of every file restored, sorted by Finish: a name
  // that holds another file (one that was there and stayed, as the
  // archive's was refused) is no target for a link.
  std::mutex restoredMutex_;
  std::vector<std::pair<uint64_t, uint64_t>> restored_;
  std::mutex dirMutex_;
  std::map<std::string, DirHandle> dirs_;
  size_t maxDirs_ = 256;
  std::atomic<uint64_t> counter_{0};
  std::mutex mutex_;
  DirectoryFixups directories_;
  std::vector<Entry> symlinks_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_EXTRACT_H_
