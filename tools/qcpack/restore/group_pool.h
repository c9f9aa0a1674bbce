// The workers of a read: each takes one group at a time to a GroupReader;
// what they report goes out in group order, and what the scan hands them
// is held to a budget of memory.
#ifndef QCPACK_TOOLS_RESTORE_GROUP_POOL_H_
#define QCPACK_TOOLS_RESTORE_GROUP_POOL_H_

#include <errno.h>
#include <unistd.h>

#include <chrono>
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
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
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

  GroupPool(Restore& restore, unsigned workers, Console& console)
      : restore_(restore),
        console_(console),
        budget_(std::min(kBudgetMost, kBudgetPerWorker * (workers == 0 ? 1 : workers))) {
    if (restore_.holdItems) outcome_.held = std::make_shared<ByteSpool>(kIndexInMemory);
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
      threads_.emplace_back([this] { Run(); });
    }
  }
  ~GroupPool() { Close(); }

  // listed: what the index lists for the group, when it was read first.
  void Begin(const format::GroupBegin& begin, std::shared_ptr<const ListedItems> listed = nullptr) {
    auto task = std::make_shared<Task>();
    task->begin = begin;
    task->listed = std::move(listed);
    if (task->listed) {
      for (const ListedItem& i : *task->listed) task->counted += sizeof i + i.header.capacity();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForRoom(lock, task->counted, true);
    inFlight_ += task->counted;
    task->sequence = sequence_++;
    current_ = task;
    waiting_.push_back(task);
    taskReady_.notify_one();
  }
  void Records(std::vector<unsigned char>&& records) { Push(Message{Message::kRecords, std::move(records), {}, {}}); }
  void End(const format::GroupEnd& end) { Push(Message{Message::kEnd, {}, end, {}}); }
  void Broken(const std::string& why) { Push(Message{Message::kBroken, {}, {}, why}); }
  bool open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ != nullptr;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      taskReady_.notify_all();
      if (current_) current_->arrived.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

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
  void WaitForRoom(std::unique_lock<std::mutex>& lock, size_t size, bool group, size_t own = 0) {
    while (((inFlight_ - own != 0 && inFlight_ - own + size > budget_) || (group && waiting_.size() >= kMostWaiting)) &&
           !Interrupted() && !closing_) {
      scannerWaiting_ = true;
      drained_.wait_for(lock, std::chrono::milliseconds(200));
      scannerWaiting_ = false;
    }
  }

  void Push(Message&& m) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!current_) return;
    // What the records take, not what they hold: a batch of a tiny group
    // costs its allocation.
    const size_t size = m.records.capacity();
    WaitForRoom(lock, size, false, current_->counted);
    inFlight_ += size;
    const bool last = m.kind != Message::kRecords;
    current_->messages.push_back(std::move(m));
    if (current_->waiting) current_->arrived.notify_one();
    if (last) current_.reset();
  }

  std::shared_ptr<Task> NextTask() {
    std::unique_lock<std::mutex> lock(mutex_);
    taskReady_.wait(lock, [&] { return !waiting_.empty() || closing_; });
    if (waiting_.empty()) return nullptr;
    std::shared_ptr<Task> t = waiting_.front();
    waiting_.pop_front();
    if (scannerWaiting_) drained_.notify_one();
    return t;
  }

  // The task is over: what its listed items took of the budget is free.
  void Release(Task& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ -= task.counted;
    task.counted = 0;
    if (scannerWaiting_) drained_.notify_one();
  }

  bool NextMessage(Task& task, Message* m) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!task.messages.empty()) {
        *m = std::move(task.messages.front());
        task.messages.pop_front();
        inFlight_ -= m->records.capacity();
        if (scannerWaiting_) drained_.notify_one();
        return true;
      }
      if (closing_ || Interrupted()) return false;
      task.waiting = true;
      task.arrived.wait(lock);
      task.waiting = false;
    }
  }

  void Run() {
    GroupReader reader(restore_);
    while (std::shared_ptr<Task> task = NextTask()) {
      reader.Begin(task->begin, task->sequence, task->listed.get());
      Message m;
      std::string broken;
      bool ended = false;
      format::GroupEnd end;
      while (NextMessage(*task, &m)) {
        if (m.kind == Message::kRecords) {
          reader.Feed(m.records);
          continue;
        }
        if (m.kind == Message::kBroken) {
          broken = m.why;
        } else {
          ended = true;
          end = m.end;
        }
        break;
      }
      if (!ended && broken.empty()) broken = kInterrupted;
      if (ended && end.group != task->begin.group) broken = "its end record belongs to another group";
      Result result;
      result.begin = task->begin;
      result.damage = reader.End(ended ? &end : nullptr, broken);
      result.ended = ended;
      result.end = end;
      // Items verified before any damage are placed, in the group's turn.
      reader.PlaceDeferred();
      reader.EndTurn();
      if (task->begin.kind == format::kIndex && result.damage.empty()) result.index = std::move(reader.index());
      result.unkept = !reader.unkept().empty();
      Release(*task);
      Report(task->sequence, std::move(reader.lines()), std::move(result), std::move(reader.held()));
    }
  }

  struct Reported {
    std::vector<Line> lines;
    Result result;
    std::vector<HeldItem> held;
  };

  void Report(size_t sequence, std::vector<Line>&& lines, Result&& result, std::vector<HeldItem>&& held) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    pending_[sequence] = {std::move(lines), std::move(result), std::move(held)};
    for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
      for (const Line& line : it->second.lines) {
        if (line.kind == Line::kData) {
          WriteOut(line.text);
        } else if (line.kind == Line::kList) {
          console_.List(line.text);
        } else if (line.kind == Line::kDamage) {
          console_.Damage(line.text);
        } else {
          line.problem.Report(console_);
        }
      }
      Keep(std::move(it->second.result), it->second.held);
      pending_.erase(it);
      ++next_;
    }
  }

  // What the end needs of a group reported.
  void Keep(Result&& r, const std::vector<HeldItem>& held) {
    Outcome& o = outcome_;
    if (r.begin.kind == format::kIndex) {
      o.unkept = o.unkept || r.unkept;
      if (r.damage.empty()) {
        o.indexFound = true;
        o.index = std::move(r);
      }
      return;
    }
    ++o.dataGroups;
    if (!r.damage.empty()) {
      if (o.damaged.size() < kMostNamedGroups) {
        o.damaged.push_back(r.begin.group);
      } else {
        ++o.moreDamaged;
      }
    }
    if (!o.held || !o.held->failure().empty()) return;  // a failure is said at the end
    std::vector<unsigned char>& out = o.held->tail();
    ByteWriter w(out);
    w.U64(r.begin.group);
    w.U32(static_cast<uint32_t>(held.size()));
    for (const HeldItem& h : held) {
      w.U64(h.at);
      w.Bytes(h.fingerprint.data(), h.fingerprint.size());
    }
    o.held->Spill();
  }

  void WriteOut(const std::string& data) {
    if (outFailed_) return;
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(STDOUT_FILENO, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR && !Interrupted()) continue;
      if (n <= 0) {
        console_.Error("cannot write to standard output: " + ErrnoText(errno));
        outFailed_ = true;
        return;
      }
      done += size_t(n);
    }
  }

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
