// An archive as a mount serves it: opened once (header, keys, index, the
// tree of its entries), then read by any number of threads, each read
// decoding only the groups that hold the range it asks for, through the
// cache of verified groups.
#ifndef QCPACK_TOOLS_MOUNT_MOUNTED_ARCHIVE_H_
#define QCPACK_TOOLS_MOUNT_MOUNTED_ARCHIVE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/mount/archive_file.h"
#include "tools/qcpack/mount/archive_tree.h"
#include "tools/qcpack/mount/group_cache.h"
#include "tools/qcpack/mount/group_decoder.h"
#include "tools/qcpack/mount/mount_log.h"
#include "tools/qcpack/mount/prefetcher.h"
#include "tools/qcpack/read/archive_keys.h"
#include "tools/qcpack/read/stored_index.h"

namespace qcpack_cli {
namespace mount {

// One archive's own: its file, header, keys and the index's groups. The
// tree's pieces name it by its place among those mounted: 0 the archive
// mounted, then the bases of a level that keeps entries in them.
struct SourceArchive {
  std::string name;  // of a base, as the level names it (for the log)
  ArchiveFile file;
  format::Header header;
  ArchiveKeys keys;
  QCUnpackKeyRing ring;  // the library's key of the pieces, shared by every decoder
  ArchiveReading reading;
  std::vector<format::IndexGroup> groups;
  uint64_t content = 0;  // what the items the index lists take decoded
  // Decoders no thread is using (under the mount's mutex); with long
  // groups none is kept, nor the long window it holds.
  std::vector<std::unique_ptr<GroupDecoder>> idle;
};

// Owns its archives, tree, cache and decoders.
class MountedArchive {
 public:
  MountedArchive();
  ~MountedArchive();
  MountedArchive(const MountedArchive&) = delete;
  MountedArchive& operator=(const MountedArchive&) = delete;

  // Opens the archive and builds the tree: 0, or the exit status after
  // saying why on the console.
  int Open(const MountOptions& options, const ArchiveKeyOpener& openKey, Console& console);

  const ArchiveTree& tree() const { return *tree_; }
  MountLog& log() { return log_; }
  const ArchiveFile& file(uint32_t archive = 0) const { return sources_[archive]->file; }
  const GroupCache& cache() const { return *cache_; }
  // What was done, for -v: the reads served, the files stored ahead.
  uint64_t reads() const { return reads_.load(); }
  uint64_t stored() const { return stored_.load(); }
  // Whether a read met damage.
  bool damageSeen() const { return damageSeen_.load(); }

  // Up to n bytes of the file `inode` (a node of the tree) from offset
  // on, into `to`: how many (fewer only at its end), or -EIO when a group
  // that holds them is damaged (said once in the log).
  long Read(uint32_t inode, uint64_t offset, size_t n, unsigned char* to);
  // Hands a file's bytes to the kernel's page cache: true when taken.
  using StorePages = std::function<bool(uint32_t inode, const unsigned char* data, size_t n)>;
  // Once a second file of a folder is read from its start (or a first one
  // of a folder listed), the folder's small files are decoded and handed
  // to the kernel ahead of the reads.
  // REQUIRES: set before the first read, or never.
  void SetStorePages(StorePages store) { store_ = std::move(store); }
  // Children [from, to) of a folder were listed with their attributes
  // (the kernel knows their inodes). A first listing makes a read of one
  // of its files from its start count as the second (tar, cp -r and diff
  // -r list a folder, then read its files); while a tree is being read
  // through (a folder read through in the last seconds), the folder is
  // read ahead at once.
  void Listed(uint32_t dir, uint32_t from, uint32_t to);
  // After a read of the file `inode` from `offset` was answered: when its
  // folder is read through, the next few files of the folder whose groups
  // are decoded are stored now, ahead of the reader.
  void Answered(uint32_t inode, uint64_t offset);
  // Ends the work done ahead (before what it stores into goes).
  void StopAhead() { prefetcher_.reset(); }

 private:
  // The names a damaged group costs, for the log: the first few, then a count.
  static constexpr size_t kNamesShown = 10;
  // The entries a level keeps in a base: the level's item of each, by
  // the entry's number in the base.
  using KeptIn = std::unordered_map<uint64_t, format::Item>;
  // Opens an archive into `source` and `index`, and adds its entries to
  // the tree: every one, or of a base only those in `kept`, as the level
  // lists them.
  int OpenSource(const std::string& path, const MountOptions& options, const ArchiveKeyOpener& openKey,
                 Console& console, SourceArchive* source, StoredIndex* index, KeptIn* kept);
  // A level's bases, found and checked as unpack checks them (one missing
  // or not the one named refuses the mount), each a source of the tree.
  int OpenBases(StoredIndex& level, const MountOptions& options, const ArchiveKeyOpener& openKey,
                Console& console);
  bool DecodeGroup(const GroupKey& key, DecodedGroup* out, std::string* why);
  // Whether the reference `inode`'s own item verified and names the file
  // whose bytes the tree reads for it (else said in the log, unless
  // `ahead`: what is done ahead leaves that to the read). decodedOnly: only
  // when its group is held decoded.
  bool ReferenceHolds(uint32_t inode, bool ahead = false, bool decodedOnly = false);
  // Whether the bytes of the file a reference names give the digest it
  // carries (that file changed while it was packed, else): the file read
  // whole once, its digest kept for every reference to it.
  bool SharedContentHolds(uint32_t inode, const Digest& digest, bool ahead, bool decodedOnly);
  // Read's bytes from the pieces of the file `inode` (one that stores its
  // own); for `reference`, only what packing read whole.
  long ReadPieces(uint32_t inode, uint64_t offset, size_t n, unsigned char* to,
                  uint32_t reference = ArchiveTree::kNone);
  void SayDamaged(const GroupKey& key, const std::string& why);
  // Said once for each (group, what).
  void SayOnce(const GroupKey& key, const std::string& message);
  // A folder's files read one after another: its groups decoded ahead.
  void FolderAhead(uint32_t dir);
  // Children [from, to) of a folder stored ahead, a slice at a time.
  void StoreAhead(uint32_t dir, uint32_t from, uint32_t to);
  // decodedOnly: only those whose groups are held decoded (nothing is waited for).
  void StoreChildren(uint32_t dir, uint32_t from, uint32_t to, bool decodedOnly = false);

  std::vector<std::unique_ptr<SourceArchive>> sources_;
  std::unique_ptr<ArchiveTree> tree_;
  std::unique_ptr<GroupCache> cache_;
  std::unique_ptr<Prefetcher> prefetcher_;  // after the cache, which it uses: gone first
  size_t ahead_ = 0;  // the groups of a folder decoded ahead at most
  size_t partsAhead_ = 0;  // the parts of a large file decoded ahead of the one read
  StorePages store_;
  // Of each folder: how many of its files were read from their start (up
  // to 2), a listing counted as one.
  std::vector<std::atomic<uint8_t>> startedIn_;
  // Of each file: whether the kernel was given its bytes (stored, or read from its start).
  std::vector<std::atomic<bool>> inKernel_;
  // Of each file references name: the digest of its content, once read
  // whole (contentKnown_ set after it is written, under mutex_).
  std::vector<std::atomic<bool>> contentKnown_;
  std::vector<Digest> contentDigest_;
  // When a folder was last read through (steady clock, milliseconds).
  std::atomic<int64_t> readThrough_{INT64_MIN / 2};
  MountLog log_;
  std::mutex mutex_;
  // Long groups being decoded (under mutex_), each with a window and
  // content of up to 128 MiB: at most kMostLongDecodes at once, whatever
  // the threads reading and those ahead of them.
  unsigned longDecodes_ = 0;
  std::condition_variable longDone_;
  std::set<std::pair<GroupKey, std::string>> said_;
  std::atomic<bool> damageSeen_{false};
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> stored_{0};
};

}  // namespace mount
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_MOUNTED_ARCHIVE_H_
