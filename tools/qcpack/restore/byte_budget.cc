#include "tools/qcpack/restore/byte_budget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <utility>

#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {

ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Reset();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    queued_ = o.queued_;
    o.budget_ = nullptr;
    o.bytes_ = 0;
    o.queued_ = false;
  }
  return *this;
}

void ByteBudget::Hold::Reset() {
  if (budget_ != nullptr && bytes_ != 0) budget_->Give(bytes_, queued_);
  budget_ = nullptr;
  bytes_ = 0;
  queued_ = false;
}

void ByteBudget::Hold::Dequeued() {
  if (budget_ == nullptr || !queued_) return;
  std::lock_guard<std::mutex> lock(budget_->mutex_);
  budget_->queued_ -= bytes_;
  queued_ = false;
  if (budget_->queueWaiters_ != 0) budget_->queueDrained_.notify_all();
}

void ByteBudget::Hold::Join(Hold&& o) {
  if (o.budget_ == nullptr) return;
  if (budget_ == nullptr) {
    *this = std::move(o);
    return;
  }
  o.Dequeued();
  Dequeued();
  bytes_ += o.bytes_;
  o.budget_ = nullptr;
  o.bytes_ = 0;
}

template <typename Room>
void ByteBudget::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, size_t* waiters,
                         Room room) {
  ++*waiters;
  // Ctrl-C is looked for every 200 ms: the reader stops what it holds.
  while (!room() && !closed_ && !Interrupted()) cv.wait_for(lock, std::chrono::milliseconds(200));
  --*waiters;
}

ByteBudget::Hold ByteBudget::Take(uint64_t unit, size_t n) {
  if (n == 0) return Hold();
  std::unique_lock<std::mutex> lock(mutex_);
  WaitFor(lock, roomMade_, &takeWaiters_,
          [&] { return unit <= turn_ || used_ == queued_ || used_ + n <= limit_; });
  return Grant(n, false);
}

ByteBudget::Hold ByteBudget::Queue(size_t n) {
  if (n == 0) return Hold();
  std::unique_lock<std::mutex> lock(mutex_);
  WaitFor(lock, queueDrained_, &queueWaiters_, [&] { return queued_ == 0 || queued_ + n <= limit_ / 2; });
  return Grant(n, true);
}

ByteBudget::Hold ByteBudget::Grant(size_t n, bool queued) {
  Hold h;
  used_ += n;
  if (queued) queued_ += n;
  peak_ = std::max(peak_, used_);
  h.budget_ = this;
  h.bytes_ = n;
  h.queued_ = queued;
  return h;
}

void ByteBudget::Give(size_t n, bool queued) {
  std::lock_guard<std::mutex> lock(mutex_);
  used_ -= n;
  if (queued) queued_ -= n;
  if (queued && queueWaiters_ != 0) queueDrained_.notify_all();
  if (takeWaiters_ != 0) roomMade_.notify_all();
}

void ByteBudget::Finish(uint64_t unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unit < turn_) return;
  finished_.insert(unit);
  while (!finished_.empty() && *finished_.begin() == turn_) {
    finished_.erase(finished_.begin());
    ++turn_;
  }
  if (takeWaiters_ != 0) roomMade_.notify_all();
}

bool ByteBudget::IsTurn(uint64_t unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  return unit <= turn_;
}

void ByteBudget::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  queueDrained_.notify_all();
  roomMade_.notify_all();
}

size_t ByteBudget::peak() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

void LimitFreedMemory() {
#if defined(__GLIBC__)
  // A fixed threshold: glibc otherwise raises it to the largest block
  // freed, and batches of records then stay in the arenas.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 4);
#endif
}

}  // namespace qcpack_cli
