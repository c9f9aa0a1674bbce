/*
 * Maps one private page holding a nonzero mark, which reads as zero in a forked child.
 */
#include "plugins/fork_sentinel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace qcpack {

ForkSentinel::ForkSentinel() {
#ifdef MADV_WIPEONFORK
  const long page = sysconf(_SC_PAGESIZE);
  if (page < long(sizeof(std::atomic<uint32_t>))) return;
  void* p = mmap(nullptr, size_t(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  if (madvise(p, size_t(page), MADV_WIPEONFORK) != 0) {
    munmap(p, size_t(page));
    return;
  }
  pageSize_ = static_cast<unsigned long>(page);
  // Set only after every step worked; otherwise mark_ stays null and the destructor unmaps
  // nothing.
  mark_ = new (p) std::atomic<uint32_t>(1);
#endif
}

ForkSentinel::~ForkSentinel() {
  if (mark_ != nullptr) munmap(static_cast<void*>(mark_), pageSize_);
}

}  // namespace qcpack
