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
  bool Open(std::shared_ptr<ByteSpool> bytes, format::IndexForm form) {
    if (!bytes) return false;
    source_.reset(new SpoolSource(std::move(bytes)));
    form_ = form;
    format::IndexWalk walk(*source_, form_);
    uint64_t itemCount = 0;
    if (!walk.HeadCounts(&groupCount_, &itemCount)) return false;
    format::IndexGroup record;
    if (groupCount_ != 0 && !Group(0, &record)) return false;
    uint64_t group = 0, inGroup = 0, lastAt = 0;
    bool first = true;
    std::pair<uint64_t, uint64_t> last;
    format::IndexItem i;
    uint64_t at = 0;
    // Every group before `upTo` ends with its own record's count of items.
    auto closeGroups = [&](uint64_t upTo) {
      for (; group < upTo; ++group, inGroup = 0) {
        if (record.group != group || inGroup != record.items) return false;
        if (group + 1 < groupCount_ && !Group(group + 1, &record)) return false;
      }
      return true;
    };
    for (uint64_t n = 0; walk.Next(&i, &at); ++n) {
      if (n % format::kRestartItems == 0) restarts_.push_back({at, n, i.group});
      const std::pair<uint64_t, uint64_t> key(i.item.entry.index, i.item.offset);
      if (!first && key < last) inWalkOrder_ = false;
      first = false;
      last = key;
      if (i.group < group || i.group >= groupCount_ || !closeGroups(i.group)) return false;
      if ((inGroup != 0 && i.at <= lastAt) || ++inGroup > kMostItems) return false;
      lastAt = i.at;
    }
    return !walk.failed() && closeGroups(groupCount_) && walk.Tail(&leftOut_);
  }

  // Every item in the order it stands. False, with a message, when its
  // bytes cannot be read back.
  bool ForEach(Console& console, const std::function<void(const format::IndexItem&)>& each) {
    format::IndexWalk walk(*source_, form_);
    uint64_t groups = 0, count = 0;
    format::IndexItem item;
    if (walk.HeadCounts(&groups, &count)) {
      while (walk.Next(&item)) each(item);
    }
    return Walked(walk, console);
  }

  // The first item of every entry (offset 0) in walk order: by entry,
  // the index's order among equals. When the index has them in another
  // order (runs ordered by name, a large file's parts ahead of the run
  // around them), they are put in order on the side (EntryOrder).
  bool ForEachEntryInWalkOrder(Console& console, const std::function<void(const format::IndexItem&)>& each) {
    if (inWalkOrder_) {
      return ForEach(console, [&](const format::IndexItem& i) {
        if (i.item.offset == 0) each(i);
      });
    }
    EntryOrder order(kIndexInMemory);
    if (!ForEach(console, [&](const format::IndexItem& i) {
          if (i.item.offset == 0) order.Add(i.group, i.at, i.item);
        })) {
      return false;
    }
    std::string failure;
    if (order.ForEach(each, &failure)) return true;
    console.Error("the entries cannot be put in walk order" + (failure.empty() ? std::string() : ": " + failure));
    return false;
  }

  uint64_t groupCount() const { return groupCount_; }
  // The index's record of group k (k < groupCount()), read where it stands:
  // fastest group after group. False when it cannot be read back.
  bool Group(uint64_t k, format::IndexGroup* out) {
    if (k >= groupCount_) return false;
    const uint64_t at = format::kIndexCounts + k * format::kIndexGroupSize;
    if (at < tableAt_ || at + format::kIndexGroupSize > tableAt_ + table_.size()) {
      const uint64_t end = format::kIndexCounts + groupCount_ * format::kIndexGroupSize;
      table_.resize(size_t(std::min<uint64_t>(kTableWindow, end - at)));
      tableAt_ = at;
      if (!source_->ReadAt(at, table_.data(), table_.size())) {
        table_.clear();
        return false;
      }
    }
    *out = format::DecodeIndexGroup(table_.data() + (at - tableAt_));
    return true;
  }
  // The items the index lists for `group`, in stream order: fastest group
  // after group in archive order, and never more than kRestartItems items
  // of other groups walked. False when they cannot be read back.
  bool ItemsOf(uint64_t group, ListedItems* out) {
    out->clear();
    if (group >= groupCount_ || restarts_.empty()) return true;
    // The last restart that opens with an earlier group: every item of
    // this one comes after it.
    auto r = std::lower_bound(restarts_.begin(), restarts_.end(), group,
                              [](const Restart& x, uint64_t g) { return x.group < g; });
    if (r != restarts_.begin()) --r;
    if (!cursor_) {
      cursor_.reset(new format::IndexWalk(*source_, form_));
      uint64_t groups = 0, count = 0;
      if (!cursor_->HeadCounts(&groups, &count)) return false;
      havePending_ = false;
      pendingNumber_ = UINT64_MAX;  // nothing read: any restart is ahead
    }
    const bool behind = havePending_ ? pending_.group > group : cursor_->nextNumber() > r->number;
    if (behind || pendingNumber_ == UINT64_MAX || r->number > pendingNumber_) {
      cursor_->Seek(r->at, r->number);
      havePending_ = false;
    }
    for (;;) {
      if (!havePending_) {
        pendingNumber_ = cursor_->nextNumber();
        if (!cursor_->Next(&pending_)) {
          pendingNumber_ = UINT64_MAX;
          return !cursor_->failed();
        }
        havePending_ = true;
      }
      if (pending_.group > group) return true;
      if (pending_.group == group) out->push_back({pending_.at, format::EncodeItem(pending_.item)});
      havePending_ = false;
    }
  }
  // Said once, when the index cannot be read back while the groups are.
  void SayUnreadable(Console& console) {
    if (saidUnreadable_) return;
    saidUnreadable_ = true;
    console.Error("the archive's index cannot be read back" +
                  (source_->failure().empty() ? std::string() : ": " + source_->failure()) +
                  "; the entries it lists are not restored");
  }
  const std::vector<std::pair<std::string, std::string>>& leftOut() const { return leftOut_; }

 private:
  static constexpr size_t kTableWindow = 64u << 10;
  struct Restart {
    uint64_t at;      // where the item starts among the index's bytes
    uint64_t number;  // its place among the items
    uint64_t group;
  };

  bool Walked(const format::IndexWalk& walk, Console& console) {
    if (!walk.failed()) return true;
    console.Error("the archive's index cannot be read back" +
                  (source_->failure().empty() ? std::string() : ": " + source_->failure()));
    return false;
  }

  std::unique_ptr<SpoolSource> source_;
  format::IndexForm form_;
  uint64_t groupCount_ = 0;
  std::vector<std::pair<std::string, std::string>> leftOut_;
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
