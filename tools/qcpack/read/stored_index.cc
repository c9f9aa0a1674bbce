#include "tools/qcpack/read/stored_index.h"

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

}  // namespace qcpack_cli
