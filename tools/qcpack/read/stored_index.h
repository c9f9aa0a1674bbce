// The archive's index as a reader holds it: walked whole once, then read
// where it stands, group by group and item by item.
#ifndef QCPACK_TOOLS_READ_STORED_INDEX_H_
#define QCPACK_TOOLS_READ_STORED_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/format/levels.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/read/entry_order.h"
#include "tools/qcpack/read/listed_items.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

// An intact index: walked whole once when opened, so that a damaged one is
// refused before anything acts on it, then item by item as often as
// needed. It holds what was left out and where every kRestartItems-th item
// starts, never its items nor its groups: a group's record is read where
// it stands in the index's bytes.
// Owns the index's bytes (shared with whoever kept them) and its walk.
class StoredIndex {
 public:
  // False when the index is malformed (or its bytes cannot be read), or not
  // in archive order as every packer writes it: its groups numbered as they
  // stand, the items of each group after those of the group before, each
  // after the one before in its group's stream, as many as the group's
  // record says and no more than a group holds.
  // walked: given every item as the walk meets it, so that a reader that
  // needs one pass over the items makes no second one; what it was given
  // counts only when Open returns true.
  using EachItem = std::function<void(const format::IndexItem&)>;
  bool Open(std::shared_ptr<ByteSpool> bytes, format::IndexForm form, const EachItem& walked = nullptr);

  // Every item in the order it stands. False, with a message, when its
  // bytes cannot be read back.
  bool ForEach(Console& console, const std::function<void(const format::IndexItem&)>& each);

  // The first item of every entry (offset 0) in walk order: by entry,
  // the index's order among equals. When the index has them in another
  // order (runs ordered by name, a large file's parts ahead of the run
  // around them), they are put in order on the side (EntryOrder).
  bool ForEachEntryInWalkOrder(Console& console, const std::function<void(const format::IndexItem&)>& each);

  uint64_t groupCount() const { return groupCount_; }
  uint64_t itemCount() const { return itemCount_; }
  // The index's record of group k (k < groupCount()), read where it stands:
  // fastest group after group. False when it cannot be read back.
  bool Group(uint64_t k, format::IndexGroup* out);
  // The items the index lists for `group`, in stream order: fastest group
  // after group in archive order, and never more than kRestartItems items
  // of other groups walked. False when they cannot be read back.
  bool ItemsOf(uint64_t group, ListedItems* out);
  // Said once, when the index cannot be read back while the groups are.
  void SayUnreadable(Console& console);
  const std::vector<std::pair<std::string, std::string>>& leftOut() const { return leftOut_; }
  // With levels: the table of bases (checked when opened), and a reader of
  // the level section (its stamps and kept items) where it stands.
  const std::vector<format::LevelBase>& bases() const { return bases_; }
  std::unique_ptr<format::LevelReader> LevelSection() const {
    return std::unique_ptr<format::LevelReader>(new format::LevelReader(*source_, levelsAt_));
  }

 private:
  static constexpr size_t kTableWindow = 64u << 10;
  struct Restart {
    uint64_t at;      // where the item starts among the index's bytes
    uint64_t number;  // its place among the items
    uint64_t group;
  };

  bool Walked(const format::IndexWalk& walk, Console& console);

  std::unique_ptr<SpoolSource> source_;
  format::IndexForm form_;
  uint64_t groupCount_ = 0;
  uint64_t itemCount_ = 0;
  std::vector<std::pair<std::string, std::string>> leftOut_;
  std::vector<format::LevelBase> bases_;
  uint64_t levelsAt_ = 0;
  bool inWalkOrder_ = true;
  std::vector<Restart> restarts_;
  // The records of groups last read.
  std::vector<unsigned char> table_;
  uint64_t tableAt_ = 0;
  // ItemsOf's walk, and the item it read last and gave to no group yet.
  std::unique_ptr<format::IndexWalk> cursor_;
  format::IndexItem pending_;
  bool havePending_ = false;
  uint64_t pendingNumber_ = UINT64_MAX;
  bool saidUnreadable_ = false;
};

// What the index lists for a group, for its worker to hold the group's
// items against; null without an index, empty (nothing is listed, so
// nothing restored) when it cannot be read back.
std::shared_ptr<const ListedItems> ListedFor(StoredIndex* index, uint64_t group, Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_STORED_INDEX_H_
