// The worker pool of a read, for either format: the scan hands over jobs
// (an entry, a group) and then their messages one at a time; workers take a
// job each, with a context of their own made once per thread (an unpacker,
// a group reader); what they report goes out in the order the jobs came,
// whatever thread finishes first. Memory is bounded by a ByteBudget over
// the bytes that wait for a worker and those a worker decodes: the scan
// waits while the workers are behind; the budget may be shared with what
// the workers hold, the job in its turn never waiting for the others.
#ifndef QCPACK_TOOLS_RESTORE_ORDERED_POOL_H_
#define QCPACK_TOOLS_RESTORE_ORDERED_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/restore/byte_budget.h"

namespace qcpack_cli {

// REQUIRES: one thread (the scan) calls Begin, Push and Close; the work
// and emit functions outlive the pool. It owns its threads, the jobs and
// the messages queued for them; Close (or the destructor) joins the threads.
template <typename Job, typename Message, typename Report>
class OrderedPool {
 public:
  struct Limits {
    size_t budget = 0;             // bytes in flight before the scan waits (without `shared`)
    size_t mostWaiting = SIZE_MAX;  // jobs queued for a worker before Begin waits
    bool beginWaits = false;       // Begin waits for room too (its cost, mostWaiting)
    // Ctrl-C: workers leave at once, queued messages or not; otherwise they
    // take what is queued and the scan's Close ends them.
    bool leaveAtInterrupt = false;
    // The budget of the whole read, when the workers hold bytes of it too;
    // units are the jobs' sequence numbers. REQUIRES: outlives the pool.
    ByteBudget* shared = nullptr;
  };

  class Task {
   public:
    size_t sequence = 0;
    Job job;

   private:
    friend class OrderedPool;
    ByteBudget::Hold counted;  // of the budget, for the job itself
    std::deque<std::pair<Message, ByteBudget::Hold>> messages;  // each with its cost
    ByteBudget::Hold feeding;  // the message the worker took last, held until it takes the next
    std::condition_variable arrived;
    bool waiting = false;
    bool done = false;  // its work returned
  };

  // Made once per worker thread: what it does with each job of its turn.
  using Work = std::function<Report(Task&)>;
  using MakeWork = std::function<Work()>;
  // Called in job order, one at a time.
  using Emit = std::function<void(Report&&)>;

  OrderedPool(const Limits& limits, Emit emit)
      : limits_(limits),
        emit_(std::move(emit)),
        own_(limits.budget),
        budget_(limits.shared != nullptr ? *limits.shared : own_) {}
  ~OrderedPool() { Close(); }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Starts the workers (at least one). Called once, once everything their
  // work uses is built.
  void Start(unsigned workers, const MakeWork& make) {
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
      threads_.emplace_back([this, make] {
        Work work = make();
        while (std::shared_ptr<Task> task = NextTask()) {
          task->counted.Dequeued();  // its worker has it
          Report report = work(*task);
          Release(*task);
          Deliver(task->sequence, std::move(report));
        }
      });
    }
  }

  // A new job, the one messages go to from now on. cost: what the job holds
  // of the budget until its work is done. published(sequence, job) runs
  // before any worker can see it.
  template <typename Published>
  void Begin(Job&& job, size_t cost, Published&& published) {
    auto task = std::make_shared<Task>();
    task->job = std::move(job);
    if (limits_.beginWaits) {
      std::unique_lock<std::mutex> lock(mutex_);
      WaitForJobRoom(lock);
    }
    // Without beginWaits the cost is 0.
    task->counted = budget_.Queue(limits_.beginWaits ? cost : 0);
    std::unique_lock<std::mutex> lock(mutex_);
    task->sequence = sequence_++;
    published(task->sequence, task->job);
    current_ = task;
    waiting_.push_back(task);
    taskReady_.notify_one();
  }

  // A message for the current job; last: it is the job's final one. Waits
  // while `cost` more would take what is in flight past the budget.
  void Push(Message&& m, size_t cost, bool last) {
    std::shared_ptr<Task> current;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current = current_;
    }
    if (!current) return;
    ByteBudget::Hold hold = budget_.Queue(cost);
    std::unique_lock<std::mutex> lock(mutex_);
    // A worker that stopped early takes no more: nothing of it is kept.
    if (!current->done) current->messages.emplace_back(std::move(m), std::move(hold));
    if (current->waiting) current->arrived.notify_one();
    if (last) current_.reset();
  }

  // A job is open: begun and not yet given its last message.
  bool open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ != nullptr;
  }

  // For a worker: the next message of its job; false when there is none to
  // come (the scan stopped without ending the job, or Ctrl-C).
  bool NextMessage(Task& task, Message* m) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (limits_.leaveAtInterrupt && Interrupted()) return false;
      if (!task.messages.empty()) {
        *m = std::move(task.messages.front().first);
        ByteBudget::Hold taken = std::move(task.messages.front().second);
        task.messages.pop_front();
        lock.unlock();
        // The last one is decoded: its bytes are free. This one's are
        // held, no longer queued, while the worker decodes it.
        task.feeding = std::move(taken);
        task.feeding.Dequeued();
        return true;
      }
      if (closing_ || Interrupted()) return false;
      task.waiting = true;
      Wait(task.arrived, lock);
      task.waiting = false;
    }
  }

  // Waits for every job to be done and reported.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      budget_.Close();
      closing_ = true;
      taskReady_.notify_all();
      if (current_) current_->arrived.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // Workers that leave at Ctrl-C look for it every 200 ms; the others are
  // woken by what they wait for.
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
    if (limits_.leaveAtInterrupt) {
      cv.wait_for(lock, std::chrono::milliseconds(200));
    } else {
      cv.wait(lock);
    }
  }

  void WaitForJobRoom(std::unique_lock<std::mutex>& lock) {
    while (waiting_.size() >= limits_.mostWaiting && !Interrupted() && !closing_) {
      scannerWaiting_ = true;
      drained_.wait_for(lock, std::chrono::milliseconds(200));
      scannerWaiting_ = false;
    }
  }

  std::shared_ptr<Task> NextTask() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!waiting_.empty()) {
        std::shared_ptr<Task> t = waiting_.front();
        waiting_.pop_front();
        if (scannerWaiting_) drained_.notify_one();
        return t;
      }
      if (closing_ || (limits_.leaveAtInterrupt && Interrupted())) return nullptr;
      Wait(taskReady_, lock);
    }
  }

  // The job's work is done: what it held of the budget is free.
  void Release(Task& task) {
    task.feeding.Reset();
    task.counted.Reset();
    std::deque<std::pair<Message, ByteBudget::Hold>> left;  // by a worker that stopped early
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task.done = true;
      left.swap(task.messages);
    }
  }

  void Deliver(size_t sequence, Report&& report) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    pending_.emplace(sequence, std::move(report));
    for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
      emit_(std::move(it->second));
      pending_.erase(it);
      budget_.Finish(next_);
      ++next_;
    }
  }

  const Limits limits_;
  const Emit emit_;
  // Before the tasks, whose holds go back to it.
  ByteBudget own_;
  ByteBudget& budget_;
  std::mutex mutex_;
  std::condition_variable taskReady_;  // for idle workers
  std::condition_variable drained_;    // for the scan, waiting for room
  std::deque<std::shared_ptr<Task>> waiting_;
  std::shared_ptr<Task> current_;
  size_t sequence_ = 0;
  bool closing_ = false;
  bool scannerWaiting_ = false;
  std::vector<std::thread> threads_;
  std::mutex reportMutex_;
  size_t next_ = 0;
  std::map<size_t, Report> pending_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_ORDERED_POOL_H_
