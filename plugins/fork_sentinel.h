// ForkSentinel: a page of its own that the kernel hands every child
// process empty (MADV_WIPEONFORK), however the child was made: fork() or a
// clone of the process that ran no fork handlers. Whoever holds one tells in
// a load, where a process id takes a system call, whether the process
// running is the one that made it.
#ifndef QCPACK_PLUGINS_FORK_SENTINEL_H_
#define QCPACK_PLUGINS_FORK_SENTINEL_H_

#include <atomic>
#include <cstdint>

namespace qcpack {

class ForkSentinel {
 public:
  // Maps and marks the page; without one (a system that cannot empty a
  // page in children, or no memory) the sentinel is not Available().
  ForkSentinel();
  ~ForkSentinel();
  ForkSentinel(const ForkSentinel&) = delete;
  ForkSentinel& operator=(const ForkSentinel&) = delete;

  bool Available() const { return mark_ != nullptr; }
  // False in a child of the process that made the sentinel.
  // REQUIRES: Available().
  bool Intact() const { return mark_->load(std::memory_order_relaxed) != 0; }
  // Marks the page again: a child that has made its own secrets holds the
  // sentinel as its own. REQUIRES: Available().
  void Arm() { mark_->store(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t>* mark_ = nullptr;  // at the start of the page
  unsigned long pageSize_ = 0;
};

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_FORK_SENTINEL_H_
