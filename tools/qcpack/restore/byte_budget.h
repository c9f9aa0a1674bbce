// The memory a read holds beside its fixed working set (a decoder per
// worker): the records queued for workers and the batch each one decodes,
// and the content of items that waits for its digest or for its group's
// turn. One budget for all of it, over every worker.
//
// Units are the jobs of a pool, numbered 0, 1, 2, ... in archive order;
// the turn is the lowest one not finished, which every later one may wait
// for. What the workers hold (content, and the batch each decodes) waits
// while it would take the budget past its limit, except the turn's: it
// always proceeds, so that the unit every other one waits for is never
// stopped by them; and a unit larger than the limit runs alone. Records
// queued wait only for the queue, which takes at most half of the limit
// (the workers always have the other half): the scan feeds the units in
// order, so the queue holds the turn's records or the turn has all of its
// own, and its worker drains them without ever waiting here.
#ifndef QCPACK_TOOLS_RESTORE_BYTE_BUDGET_H_
#define QCPACK_TOOLS_RESTORE_BYTE_BUDGET_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace qcpack_cli {

class ByteBudget {
 public:
  // Bytes of a budget, given back when the hold goes (or is Reset).
  // REQUIRES: the budget outlives its holds.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept { *this = std::move(o); }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Reset(); }

    size_t bytes() const { return bytes_; }
    void Reset();
    // Queued records taken by their worker: still held, no longer queued.
    void Dequeued();
    // o's bytes join this hold (of the same budget, or o holds none).
    void Join(Hold&& o);

   private:
    friend class ByteBudget;
    ByteBudget* budget_ = nullptr;
    size_t bytes_ = 0;
    bool queued_ = false;
  };

  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  size_t limit() const { return limit_; }

  // Content for unit: waits for room unless the unit is the turn (or the
  // workers hold nothing).
  Hold Take(uint64_t unit, size_t n);
  // Records queued for a worker: waits while the queue is full.
  // REQUIRES: one thread queues, for units in order.
  Hold Queue(size_t n);
  // Nothing more of unit is held or waited for. REQUIRES: once per unit.
  void Finish(uint64_t unit);
  bool IsTurn(uint64_t unit);
  // From now on nothing waits (the read is ending).
  void Close();

  // For tests and benchmarks: the most held at once.
  size_t peak();

 private:
  Hold Grant(size_t n, bool queued);
  void Give(size_t n, bool queued);
  // Waits on cv until room() is true, the read ends or Ctrl-C.
  template <typename Room>
  void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, size_t* waiters, Room room);

  const size_t limit_;
  std::mutex mutex_;
  // Each for its own waiters, woken only by what they wait for.
  std::condition_variable queueDrained_;  // the scan's, in Queue
  std::condition_variable roomMade_;      // the workers', in Take
  size_t queueWaiters_ = 0;
  size_t takeWaiters_ = 0;
  size_t used_ = 0;
  size_t queued_ = 0;  // of used_, records not yet taken by their worker
  size_t peak_ = 0;
  bool closed_ = false;
  uint64_t turn_ = 0;
  std::set<uint64_t> finished_;  // above turn_
};

// For a read, once at its start, before its threads: what the budget
// gives back leaves the process's memory too. Buffers of 1 MiB or more go
// back to the system when freed, and the threads share a few of the
// allocator's arenas, where each would keep what it freed in one of its own.
void LimitFreedMemory();

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_BYTE_BUDGET_H_
