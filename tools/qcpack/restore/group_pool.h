// The workers of a read: each takes one group at a time to a GroupReader;
// what they report goes out in group order, and what the scan hands them
// is held to a budget of memory.
#ifndef QCPACK_TOOLS_RESTORE_GROUP_POOL_H_
#define QCPACK_TOOLS_RESTORE_GROUP_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/read/listed_items.h"
#include "tools/qcpack/restore/group_reader.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

constexpr size_t kBudgetPerWorker = 8u << 20;
constexpr size_t kBudgetMost = 48u << 20;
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
  ~GroupPool() { Close(); }

  // listed: what the index lists for the group, when it was read first.
  void Begin(const format::GroupBegin& begin, std::shared_ptr<const ListedItems> listed = nullptr);
  void Records(std::vector<unsigned char>&& records) { Push(Message{Message::kRecords, std::move(records), {}, {}}); }
  void End(const format::GroupEnd& end) { Push(Message{Message::kEnd, {}, end, {}}); }
  void Broken(const std::string& why) { Push(Message{Message::kBroken, {}, {}, why}); }
  bool open();

  void Close();

  // After Close: what the end needs of every group.
  Outcome& outcome() { return outcome_; }

 private:
  struct Message {
    enum Kind { kRecords, kEnd, kBroken } kind;
    std::vector<unsigned char> records;
    format::GroupEnd end;
    std::string why;
  };
  struct Task {
    size_t sequence = 0;
    format::GroupBegin begin;
    std::shared_ptr<const ListedItems> listed;
    size_t counted = 0;  // of the budget, for `listed`
    std::deque<Message> messages;
    std::condition_variable arrived;
    bool waiting = false;
  };

  // Waits while `size` more would take what is in flight past the budget
  // (or, for a new group, while too many groups wait for a worker). own:
  // what the group being read holds of it already, which cannot drain
  // before its records come.
  void WaitForRoom(std::unique_lock<std::mutex>& lock, size_t size, bool group, size_t own = 0);

  void Push(Message&& m);

  std::shared_ptr<Task> NextTask();

  // The task is over: what its listed items took of the budget is free.
  void Release(Task& task);

  bool NextMessage(Task& task, Message* m);

  void Run();

  struct Reported {
    std::vector<Line> lines;
    Result result;
    std::vector<HeldItem> held;
  };

  void Report(size_t sequence, std::vector<Line>&& lines, Result&& result, std::vector<HeldItem>&& held);

  // What the end needs of a group reported.
  void Keep(Result&& r, const std::vector<HeldItem>& held);

  void WriteOut(const std::string& data);

  Restore& restore_;
  Console& console_;
  bool outFailed_ = false;  // with reportMutex_ held
  std::mutex mutex_;
  std::condition_variable taskReady_;
  std::condition_variable drained_;
  std::deque<std::shared_ptr<Task>> waiting_;
  std::shared_ptr<Task> current_;
  size_t sequence_ = 0;
  size_t inFlight_ = 0;
  size_t budget_;
  bool closing_ = false;
  bool scannerWaiting_ = false;
  std::vector<std::thread> threads_;
  std::mutex reportMutex_;
  size_t next_ = 0;
  std::map<size_t, Reported> pending_;
  Outcome outcome_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_GROUP_POOL_H_
