// The workers of a read: each takes one group at a time to a GroupReader;
// what they report goes out in group order, and what the scan hands them
// is held to a budget of memory.
#ifndef QCPACK_TOOLS_RESTORE_GROUP_POOL_H_
#define QCPACK_TOOLS_RESTORE_GROUP_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/read/listed_items.h"
#include "tools/qcpack/restore/group_reader.h"
#include "tools/qcpack/restore/ordered_pool.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

// The read's ByteBudget: what the records queued for the workers and the
// content they hold take, beside a decoder each.
constexpr size_t kBudgetPerWorker = 4u << 20;
constexpr size_t kBudgetMost = 24u << 20;
// Groups that wait for a worker, at the most (beside the records' budget):
// a scan of tiny groups would otherwise queue as many as that allows.
constexpr size_t kMostWaiting = 64;
// Damaged groups kept for naming at the end when the index cannot name
// their entries; past it they are counted.
constexpr size_t kMostNamedGroups = 1000;

// ---------------------------------------------------------------------------
// Workers: one group at a time each; reports in group order.

// REQUIRES: restore and console outlive the pool; it owns its threads and
// the messages queued for them.
class GroupPool {
 public:
  struct Result {
    std::string damage;  // empty when intact
    format::GroupBegin begin;
    std::shared_ptr<ByteSpool> index;  // of the index group, intact and kept
    bool unkept = false;  // the index group's bytes had nowhere to be kept (said)
    bool ended = false;   // its end record came
    format::GroupEnd end;
  };
  // What is kept of the groups once each is reported: nothing of each one
  // but what the end needs, however many there are.
  struct Outcome {
    bool indexFound = false;  // an intact index group came: `index` is the last one's
    Result index;
    bool unkept = false;
    uint64_t dataGroups = 0;
    std::vector<uint64_t> damaged;  // damaged data groups, the first kMostNamedGroups
    uint64_t moreDamaged = 0;
    // With Restore::holdItems: for each data group in archive order, its
    // number (8), its count of items (4), and each item as a HeldItem.
    std::shared_ptr<ByteSpool> held;
  };

  GroupPool(Restore& restore, unsigned workers, Console& console);
  // The budget for `workers`; QCPACK_READ_BUDGET (bytes) sets another, for tests.
  static size_t BudgetFor(unsigned workers);
  ~GroupPool() { Close(); }

  // listed: what the index lists for the group, when it was read first.
  void Begin(const format::GroupBegin& begin, std::shared_ptr<const ListedItems> listed = nullptr);
  void Records(std::vector<unsigned char>&& records) { Push(Message{Message::kRecords, std::move(records), {}, {}}); }
  void End(const format::GroupEnd& end) { Push(Message{Message::kEnd, {}, end, {}}); }
  void Broken(const std::string& why) { Push(Message{Message::kBroken, {}, {}, why}); }
  bool open() { return pool_.open(); }

  void Close() { pool_.Close(); }

  // After Close: what the end needs of every group.
  Outcome& outcome() { return outcome_; }

 private:
  struct Message {
    enum Kind { kRecords, kEnd, kBroken } kind;
    std::vector<unsigned char> records;
    format::GroupEnd end;
    std::string why;
  };
  struct Job {
    format::GroupBegin begin;
    std::shared_ptr<const ListedItems> listed;
  };

  void Push(Message&& m);

  struct Reported {
    std::vector<Line> lines;
    Result result;
    std::vector<HeldItem> held;
    ByteBudget::Hold linesHold;  // what the lines hold of the budget (-O), until reported
  };

  using Pool = OrderedPool<Job, Message, Reported>;

  // One worker's turn at a group, with its own reader.
  static Reported Read(GroupReader& reader, Pool::Task& task, Pool& pool);

  void Report(Reported&& reported);

  // What the end needs of a group reported.
  void Keep(Result&& r, const std::vector<HeldItem>& held);

  void WriteOut(const std::string& data);

  Restore& restore_;
  Console& console_;
  bool outFailed_ = false;  // only in Report, which runs one at a time
  Outcome outcome_;
  ByteBudget budget_;
  // Last: its workers use everything above.
  Pool pool_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_GROUP_POOL_H_
