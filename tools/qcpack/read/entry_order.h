// Items given back in walk order when they came in another: kept in the
// index's plain form in a spool, with 16 bytes each in memory to sort.
#ifndef QCPACK_TOOLS_ENTRY_ORDER_H_
#define QCPACK_TOOLS_ENTRY_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/format/records.h"

namespace qcpack_cli {

// Index bytes as a spool keeps them.
class SpoolSource : public format::IndexSource {
 public:
  explicit SpoolSource(std::shared_ptr<ByteSpool> spool) : spool_(std::move(spool)) {}
  uint64_t size() const override { return spool_->size(); }
  bool ReadAt(uint64_t at, unsigned char* to, size_t n) override { return spool_->ReadAt(at, to, n); }
  const std::string& failure() const { return spool_->failure(); }

 private:
  std::shared_ptr<ByteSpool> spool_;
};

class EntryOrder {
 public:
  // memoryLimit: spooled bytes held in memory before a temporary file.
  explicit EntryOrder(size_t memoryLimit) : spool_(std::make_shared<ByteSpool>(memoryLimit)) {}

  // An item of `group` whose header starts at `at` in its stream.
  void Add(uint64_t group, uint64_t at, const format::Item& item);
  // Every item added, by entry, in the order they came among equals.
  // False, with the reason, when the spool cannot be read back.
  bool ForEach(const std::function<void(const format::IndexItem&)>& each, std::string* failure);

 private:
  struct Key {
    uint64_t entry, at;
  };
  std::shared_ptr<ByteSpool> spool_;
  std::vector<Key> keys_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ENTRY_ORDER_H_
