#include "tools/qcpack/read/entry_order.h"

#include <algorithm>
#include <queue>

#include "tools/qcpack/base/bytes.h"

namespace qcpack_cli {
namespace {

// An item in the plain form: group, place, and its header with its 2-byte length.
constexpr size_t kLargestPlainItem = 8 + 8 + 2 + 0xFFFF;

// What a merge of many runs reads of each at a time, in all.
constexpr size_t kMergeWindows = 8u << 20;

// The plain item that starts at p, as AppendIndexItem wrote it (it was
// checked when it was added).
bool DecodeAt(const std::vector<unsigned char>& run, size_t at, format::IndexItem* item) {
  std::string why;
  if (at + 18 > run.size()) return false;
  const size_t n = Load16(run.data() + at + 16);
  if (at + 18 + n > run.size()) return false;
  item->group = Load64(run.data() + at);
  item->at = Load64(run.data() + at + 8);
  return format::DecodeItem(run.data() + at + 18, n, true, &item->item, &why, true);
}

}  // namespace

void EntryOrder::Add(uint64_t group, uint64_t at, const format::Item& item) {
  if (overflowed_) return;
  // Room for a run at once: pages are touched only as items fill them,
  // and a run that grows is never copied.
  if (run_.capacity() == 0) run_.reserve(limit_ + kLargestPlainItem);
  keys_.push_back({item.entry.index, run_.size()});
  format::AppendIndexItem(run_, group, at, item);
  if (run_.size() < limit_) return;
  if (spill_) {
    EndRun();
    return;
  }
  overflowed_ = true;
  std::vector<Key>().swap(keys_);
  std::vector<unsigned char>().swap(run_);
}

void EntryOrder::EndRun() {
  std::stable_sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.entry < b.entry; });
  if (!spool_->failure().empty()) {  // said when the runs are read back
    keys_.clear();
    run_.clear();
    return;
  }
  // A run is read back as an index of no groups: its counts, then its items.
  Run run{spool_->size(), 0};
  std::vector<unsigned char>& out = spool_->tail();
  ByteWriter w(out);
  w.U64(0);
  w.U64(keys_.size());
  for (const Key& k : keys_) {
    const size_t n = 18 + Load16(run_.data() + k.at + 16);
    out.insert(out.end(), run_.begin() + std::ptrdiff_t(k.at), run_.begin() + std::ptrdiff_t(k.at + n));
    // Written a piece at a time: the copy in memory stays small.
    if (out.size() >= (1u << 20)) spool_->Spill();  // a failure is said when the runs are read back
  }
  spool_->Spill();
  run.bytes = spool_->size() - run.at;
  runs_.push_back(run);
  keys_.clear();
  run_.clear();
}

bool EntryOrder::ForEachInMemory(const std::function<void(const format::IndexItem&)>& each) {
  std::stable_sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.entry < b.entry; });
  format::IndexItem item;
  for (const Key& k : keys_) {
    if (!DecodeAt(run_, k.at, &item)) return false;
    each(item);
  }
  return true;
}

bool EntryOrder::ForEach(const std::function<void(const format::IndexItem&)>& each, std::string* failure) {
  if (overflowed_) {
    *failure = "more entries than it holds";
    return false;
  }
  if (runs_.empty() && spool_->failure().empty()) return ForEachInMemory(each);
  if (!keys_.empty()) EndRun();
  if (!spool_->failure().empty()) {
    *failure = spool_->failure();
    return false;
  }
  // One walk a run, each with its item under way; the smallest entry goes
  // first, the earlier run among equals (runs keep the order items came in).
  struct Cursor {
    std::unique_ptr<SpoolSource> source;
    std::unique_ptr<format::IndexWalk> walk;
    format::IndexItem item;
  };
  std::vector<Cursor> cursors(runs_.size());
  const size_t window = std::min<size_t>(64u << 10, kMergeWindows / runs_.size());
  auto advance = [&](Cursor& c) { return c.walk->Next(&c.item); };
  using Head = std::pair<uint64_t, size_t>;  // entry, run
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  for (size_t r = 0; r < runs_.size(); ++r) {
    Cursor& c = cursors[r];
    c.source.reset(new SpoolSource(spool_, runs_[r].at, runs_[r].bytes));
    c.walk.reset(new format::IndexWalk(*c.source));  // the plain form, maps allowed: checked when added
    c.walk->SetWindow(window);
    uint64_t groups = 0, items = 0;
    if (!c.walk->HeadCounts(&groups, &items)) break;
    if (advance(c)) heads.push({c.item.item.entry.index, r});
  }
  while (!heads.empty()) {
    const size_t r = heads.top().second;
    heads.pop();
    Cursor& c = cursors[r];
    each(c.item);
    if (advance(c)) heads.push({c.item.item.entry.index, r});
  }
  for (const Cursor& c : cursors) {
    if (!c.walk || c.walk->failed()) {
      *failure = spool_->failure();
      return false;
    }
  }
  return true;
}

}  // namespace qcpack_cli
