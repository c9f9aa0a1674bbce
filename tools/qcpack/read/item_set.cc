#include "tools/qcpack/read/item_set.h"

#include <algorithm>

namespace qcpack_cli {

bool ItemSet::Contains(uint64_t entry, uint64_t offset) const {
  const Key k(entry, offset);
  return std::binary_search(sorted_.begin(), sorted_.end(), k) || side_.count(k) != 0;
}

bool ItemSet::Insert(uint64_t entry, uint64_t offset) {
  const Key k(entry, offset);
  if (sorted_.empty() || sorted_.back() < k) {
    // Past everything in the array; the side tree may still hold it.
    if (side_.count(k) != 0) return false;
    sorted_.push_back(k);
    return true;
  }
  if (std::binary_search(sorted_.begin(), sorted_.end(), k)) return false;
  if (!side_.insert(k).second) return false;
  if (side_.size() > 1024 + sorted_.size() / 8) Merge();
  return true;
}

void ItemSet::Merge() {
  const size_t middle = sorted_.size();
  sorted_.insert(sorted_.end(), side_.begin(), side_.end());
  side_.clear();
  std::inplace_merge(sorted_.begin(), sorted_.begin() + std::ptrdiff_t(middle), sorted_.end());
}

}  // namespace qcpack_cli
