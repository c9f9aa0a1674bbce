#include "tools/qcpack/read/entry_order.h"

#include <algorithm>

namespace qcpack_cli {

void EntryOrder::Add(uint64_t group, uint64_t at, const format::Item& item) {
  keys_.push_back({item.entry.index, spool_->size()});
  format::AppendIndexItem(spool_->tail(), group, at, item);
  spool_->Spill();  // a failure is said when they are read back
}

bool EntryOrder::ForEach(const std::function<void(const format::IndexItem&)>& each, std::string* failure) {
  std::stable_sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.entry < b.entry; });
  SpoolSource source(spool_);
  format::IndexWalk walk(source);  // the plain form, maps allowed: the items were checked when added
  format::IndexItem item;
  for (const Key& k : keys_) {
    if (!walk.ItemAt(k.at, &item)) {
      *failure = source.failure();
      return false;
    }
    each(item);
  }
  return true;
}

}  // namespace qcpack_cli
