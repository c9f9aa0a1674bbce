// Items given back in walk order when they came in another: kept in the
// index's plain form, sorted by entry in runs of about the memory limit
// each, and read back as one merge of the runs, each run read in order a
// window at a time. Every item is written once and read once, whatever the
// order it came in.
#ifndef QCPACK_TOOLS_ENTRY_ORDER_H_
#define QCPACK_TOOLS_ENTRY_ORDER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/format/records.h"

namespace qcpack_cli {

// Index bytes as a spool keeps them: all of them, or `length` bytes from
// `from` on.
class SpoolSource : public format::IndexSource {
 public:
  explicit SpoolSource(std::shared_ptr<ByteSpool> spool, uint64_t from = 0, uint64_t length = UINT64_MAX)
      : spool_(std::move(spool)), from_(from), length_(length) {}
  uint64_t size() const override { return std::min(length_, spool_->size() - std::min(from_, spool_->size())); }
  bool ReadAt(uint64_t at, unsigned char* to, size_t n) override { return spool_->ReadAt(from_ + at, to, n); }
  const std::string& failure() const { return spool_->failure(); }

 private:
  std::shared_ptr<ByteSpool> spool_;
  uint64_t from_;
  uint64_t length_;
};

// The bytes of items list holds in walk order as it opens the index: the
// entries of a tree of about 60,000, so that listing one walks the index
// once and touches no scratch file.
constexpr size_t kEntryOrderInMemory = 8u << 20;

class EntryOrder {
 public:
  // memoryLimit: the bytes of items sorted in memory at a time.
  // spill: past the limit, runs go to a scratch file; without it, what was
  // held is dropped and nothing more is taken (overflowed()): a reader that
  // can walk its items again does so rather than write them out.
  explicit EntryOrder(size_t memoryLimit, bool spill = true)
      : limit_(memoryLimit), spill_(spill), spool_(std::make_shared<ByteSpool>(0)) {}
  bool overflowed() const { return overflowed_; }

  // An item of `group` whose header starts at `at` in its stream.
  void Add(uint64_t group, uint64_t at, const format::Item& item);
  // Every item added, by entry, in the order they came among equals.
  // False, with the reason, when the spool cannot be written or read back.
  bool ForEach(const std::function<void(const format::IndexItem&)>& each, std::string* failure);

 private:
  struct Key {
    uint64_t entry;
    size_t at;  // where the item starts in run_
  };
  struct Run {
    uint64_t at;     // where it starts in the spool: its counts, then its items
    uint64_t bytes;
  };
  // The items of run_ sorted, written to the spool as a run of their own.
  void EndRun();
  bool ForEachInMemory(const std::function<void(const format::IndexItem&)>& each);

  const size_t limit_;
  const bool spill_;
  bool overflowed_ = false;
  std::vector<unsigned char> run_;  // items in the plain form, as they came
  std::vector<Key> keys_;
  std::shared_ptr<ByteSpool> spool_;  // the runs ended, one after another
  std::vector<Run> runs_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ENTRY_ORDER_H_
