// What the workers of one unpack, verify or list share: the archive's
// keys, what is taken, what was verified or named, the large files under
// way, and the lines a group reports.
#ifndef QCPACK_TOOLS_RESTORE_RESTORE_STATE_H_
#define QCPACK_TOOLS_RESTORE_RESTORE_STATE_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/base/select.h"
#include "tools/qcpack/base/unique_fd.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/read/archive_keys.h"
#include "tools/qcpack/read/entry_order.h"
#include "tools/qcpack/read/item_set.h"
#include "tools/qcpack/restore/extract.h"
#include "tools/qcpack/restore/placement_order.h"

namespace qcpack_cli {

constexpr uint64_t kLargestIndex = 128u << 20;
// The index's plain bytes held in memory; the rest wait in a temporary file.
constexpr size_t kIndexInMemory = 2u << 20;
// No packer puts more items in a group: what a reader holds of a group's
// items, against the index, is bounded by it.
constexpr uint32_t kMostItems = format::kRunItems;

// REQUIRES: what its pointers name outlives it; it owns none of it.
struct Restore {
  const format::Header* header = nullptr;
  const unsigned char* macKey = nullptr;  // null without encryption
  const unsigned char* libKey = nullptr;  // 32 bytes, with encryption
  // Packed to recipients: one ring of the identities for every worker, so
  // that each packer's file key is unwrapped once.
  QCUnpackKeyRing* ring = nullptr;
  // The archive of `h` read with `keys`: what its workers are lent.
  void Open(const format::Header& h, ArchiveKeys& keys) {
    header = &h;
    macKey = keys.MacKeyFor(h);
    libKey = keys.LibKeyFor(h);
    ring = keys.RingFor(h);
  }
  Extractor* extractor = nullptr;         // null: verify or list
  // A file named as damaged: a hard link to it is then named as damaged
  // too, not as a link to nothing.
  void Lost(const Entry& e) {
    if (extractor != nullptr && e.type == EntryType::kFile) extractor->AddLost(e.path);
  }
  bool verbose = false;
  bool collect = false;  // list by a scan: keep every item
  // The index was read first: its group is checked, not kept again.
  bool indexKnown = false;
  // The index comes after the groups (a pipe): each item is held, as a
  // fingerprint, to be checked against it at the end.
  bool holdItems = false;
  // Names asked for, with the index read first: a group's stream is
  // decoded only as far as the last item it holds that is taken.
  bool prefixOnly = false;
  const Selection* selection = nullptr;  // null: every entry
  // A base of a level: the entries the level keeps in it (in order), alone.
  const std::vector<uint64_t>* entries = nullptr;
  bool toStdout = false;  // -O: verified file bytes go to standard output

  // Files that hard links asked for name, read through the index: restored too.
  std::set<std::string> linkTargets;

  // Files whose content entries asked for share, read through the index:
  // restored too, as a hard link's file is.
  std::set<uint64_t> contentTargets;

  // Whether the entry is restored (or checked): the names asked for, less --exclude.
  bool Taken(const Entry& e) const { return Asked(e) || contentTargets.count(e.index) != 0; }
  // The same, less the files read only for the content references share:
  // only these are placed on disk or go out with -O.
  bool Asked(const Entry& e) const {
    if (entries != nullptr) return std::binary_search(entries->begin(), entries->end(), e.index);
    return selection == nullptr || selection->Taken(e.path) || linkTargets.count(e.path) != 0;
  }
  // A file whose verified bytes are kept in the stash, for the references
  // that share them: with -O every one whose content references share;
  // else those read only for them.
  bool Stashed(const Entry& e) const {
    return contentTargets.count(e.index) != 0 && (toStdout || !Asked(e));
  }

  std::mutex mutex;
  // Items verified or already named, by (entry, offset).
  ItemSet seen;
  // list by a scan: each entry's first item (offset 0), listed at the
  // end in walk order.
  std::unique_ptr<EntryOrder> collected;
  // Overlapping names are placed in archive order, whatever -j.
  PlacementOrder order;
  // For the summary: the entries restored (verified, or written out) and
  // their bytes. A link counts when it is handed to the extractor.
  std::atomic<uint64_t> entriesDone{0};
  std::atomic<uint64_t> bytesDone{0};
  // Large files being restored part by part.
  struct Large {
    std::shared_ptr<Extractor::File> file;
    std::set<uint64_t> parts;  // taken by a worker
    uint64_t written = 0;      // of those, written
    uint64_t cut = UINT64_MAX;  // where a part found the file ended when packed
    bool created = false;
    bool failed = false;
    Entry entry;
  };
  std::map<uint64_t, Large> large;

  // Entries taken whose items say their bytes are not all the file's, by
  // name: the heaviest mark of their items, and where a short one ended.
  struct NotWhole {
    format::ItemMark mark = format::ItemMark::kWhole;
    uint64_t end = UINT64_MAX;
    // A reference whose content, that of the file named here, is not what
    // packing stored of that file (it changed while it was packed): not
    // restored.
    std::string changedWith;
  };
  std::map<std::string, NotWhole> notWhole;
  // With content references: the files taken (from a pipe with names
  // asked for, every file, as the references are not known before) whose items verified with
  // their own bytes, by entry, with how many of their bytes did so far; and
  // the references taken whose items verified, to be restored from them at
  // the end.
  struct Held {
    std::string path;
    uint64_t size = 0;
    uint64_t verified = 0;
    bool taken = true;  // false: from a pipe, a file not asked for
    // Where no copy is written (verify, -O): the digests of its pieces as
    // they verified, by offset, to hold its references' digests to.
    std::map<uint64_t, Digest> pieces;
  };
  std::map<uint64_t, Held> heldFiles;
  std::vector<Entry> references;
  // The verified bytes of the files Stashed says, kept in a scratch file
  // (each file at its place, by entry) for the references made or written
  // out at the end.
  UniqueFd stash;
  uint64_t stashEnd = 0;
  std::map<uint64_t, uint64_t> stashed;
  std::string stashFailure;
  // What packing could not take, as the index lists it (names taken only).
  std::vector<std::pair<std::string, std::string>> leftOut;
};

// Why a group was cut off when the user interrupted: not damage.
const char kInterrupted[] = "interrupted";

struct Line {
  enum Kind { kList, kDamage, kProblem, kData } kind;
  Problem problem;
  std::string text;  // kData: the bytes for standard output
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_RESTORE_STATE_H_
