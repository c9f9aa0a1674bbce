// The items a reader has verified or named, by (entry index, offset):
// what it checks the index against at the end, and how it knows a repeat.
#ifndef QCPACK_TOOLS_ITEM_SET_H_
#define QCPACK_TOOLS_ITEM_SET_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace qcpack_cli {

// Items mostly come in archive order, so most go on the end of one sorted
// array, 16 bytes each; those that come early (groups finished out of turn
// by other workers) wait in a small side tree that is merged in once it
// holds an eighth as many. A tree of every item costs four times as much.
class ItemSet {
 public:
  // True when the item was not in the set yet.
  bool Insert(uint64_t entry, uint64_t offset);
  bool Contains(uint64_t entry, uint64_t offset) const;
  size_t size() const { return sorted_.size() + side_.size(); }

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  void Merge();

  std::vector<Key> sorted_;
  std::set<Key> side_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ITEM_SET_H_
