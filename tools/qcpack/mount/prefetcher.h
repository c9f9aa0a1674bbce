// Work done ahead of the reads that will want it, by a few threads of
// their own: a group decoded into the cache (a large file's next part
// while one part is read), or the small files of a folder whose files are
// being read one after another (as tar, cp -r and diff -r do) handed to
// the kernel's page cache, so that reading them asks the mount nothing.
#ifndef QCPACK_TOOLS_MOUNT_PREFETCHER_H_
#define QCPACK_TOOLS_MOUNT_PREFETCHER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/qcpack/mount/group_cache.h"

namespace qcpack_cli {
namespace mount {

// REQUIRES: the cache and what `store` uses outlive it. Its threads start
// with the first request (after a mount in the background has left its
// parent) and are joined when it goes.
class Prefetcher {
 public:
  // Hands the small files of children [from, to) of a folder to the kernel.
  using StoreFolder = std::function<void(uint32_t folder, uint32_t from, uint32_t to)>;

  // threads: workers of its own (0: nothing is done ahead); most: the
  // tasks waiting at most (the last in line are dropped for newer ones).
  Prefetcher(GroupCache& cache, StoreFolder store, unsigned threads, size_t most)
      : cache_(cache), store_(std::move(store)), threads_(threads), most_(most) {}
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // What is asked last is done first: the folder listed last is the one
  // read next (and the file read last the one read on).
  // Decodes the group ahead, unless the cache holds it or it is asked for already.
  void Decode(const GroupKey& key);
  // Stores children [from, to) of the folder ahead.
  void Store(uint32_t folder, uint32_t from, uint32_t to);

 private:
  struct Task {
    bool decode = true;
    GroupKey key;
    uint32_t folder = 0, from = 0, to = 0;
  };
  void Push(const Task& task, bool first);
  void Work();

  GroupCache& cache_;
  const StoreFolder store_;
  const unsigned threads_;
  const size_t most_;
  std::mutex mutex_;
  std::condition_variable asked_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace mount
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_PREFETCHER_H_
