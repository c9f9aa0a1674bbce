#include "tools/qcpack/read/stored_index.h"

#include <algorithm>

namespace qcpack_cli {

std::shared_ptr<const ListedItems> ListedFor(StoredIndex* index, uint64_t group, Console& console) {
  if (index == nullptr) return nullptr;
  auto listed = std::make_shared<ListedItems>();
  if (!index->ItemsOf(group, listed.get())) {
    listed->clear();
    index->SayUnreadable(console);
  }
  return listed;
}

bool StoredIndex::Open(std::shared_ptr<ByteSpool> bytes, format::IndexForm form, const EachItem& walked) {
  if (!bytes) return false;
  source_.reset(new SpoolSource(std::move(bytes)));
  form_ = form;
  format::IndexWalk walk(*source_, form_);
  uint64_t itemCount = 0;
  if (!walk.HeadCounts(&groupCount_, &itemCount)) return false;
  itemCount_ = itemCount;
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
    if (walked) walked(i);
  }
  if (walk.failed() || !closeGroups(groupCount_) || !walk.Tail(&leftOut_)) return false;
  levelsAt_ = walk.tailEnd();
  return !form_.levels || format::CheckLevelSection(*source_, levelsAt_, &bases_);
}

bool StoredIndex::ForEach(Console& console, const std::function<void(const format::IndexItem&)>& each) {
  format::IndexWalk walk(*source_, form_);
  uint64_t groups = 0, count = 0;
  format::IndexItem item;
  if (walk.HeadCounts(&groups, &count)) {
    while (walk.Next(&item)) each(item);
  }
  return Walked(walk, console);
}

bool StoredIndex::ForEachEntryInWalkOrder(Console& console, const std::function<void(const format::IndexItem&)>& each) {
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

bool StoredIndex::Group(uint64_t k, format::IndexGroup* out) {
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

bool StoredIndex::ItemsOf(uint64_t group, ListedItems* out) {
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

void StoredIndex::SayUnreadable(Console& console) {
  if (saidUnreadable_) return;
  saidUnreadable_ = true;
  console.Error("the archive's index cannot be read back" +
                (source_->failure().empty() ? std::string() : ": " + source_->failure()) +
                "; the entries it lists are not restored");
}

bool StoredIndex::Walked(const format::IndexWalk& walk, Console& console) {
  if (!walk.failed()) return true;
  console.Error("the archive's index cannot be read back" +
                (source_->failure().empty() ? std::string() : ": " + source_->failure()));
  return false;
}

}  // namespace qcpack_cli
