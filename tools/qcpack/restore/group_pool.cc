#include "tools/qcpack/restore/group_pool.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

GroupPool::GroupPool(Restore& restore, unsigned workers, Console& console) : restore_(restore),
        console_(console),
        budget_(std::min(kBudgetMost, kBudgetPerWorker * (workers == 0 ? 1 : workers))) {
  if (restore_.holdItems) outcome_.held = std::make_shared<ByteSpool>(kIndexInMemory);
  for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

void GroupPool::Begin(const format::GroupBegin& begin, std::shared_ptr<const ListedItems> listed) {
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

bool GroupPool::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ != nullptr;
}

void GroupPool::Close() {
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

void GroupPool::WaitForRoom(std::unique_lock<std::mutex>& lock, size_t size, bool group, size_t own) {
  while (((inFlight_ - own != 0 && inFlight_ - own + size > budget_) || (group && waiting_.size() >= kMostWaiting)) &&
         !Interrupted() && !closing_) {
    scannerWaiting_ = true;
    drained_.wait_for(lock, std::chrono::milliseconds(200));
    scannerWaiting_ = false;
  }
}

void GroupPool::Push(Message&& m) {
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

std::shared_ptr<GroupPool::Task> GroupPool::NextTask() {
  std::unique_lock<std::mutex> lock(mutex_);
  taskReady_.wait(lock, [&] { return !waiting_.empty() || closing_; });
  if (waiting_.empty()) return nullptr;
  std::shared_ptr<Task> t = waiting_.front();
  waiting_.pop_front();
  if (scannerWaiting_) drained_.notify_one();
  return t;
}

void GroupPool::Release(Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  inFlight_ -= task.counted;
  task.counted = 0;
  if (scannerWaiting_) drained_.notify_one();
}

bool GroupPool::NextMessage(Task& task, Message* m) {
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

void GroupPool::Run() {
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

void GroupPool::Report(size_t sequence, std::vector<Line>&& lines, Result&& result, std::vector<HeldItem>&& held) {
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

void GroupPool::Keep(Result&& r, const std::vector<HeldItem>& held) {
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

void GroupPool::WriteOut(const std::string& data) {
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

}  // namespace qcpack_cli
