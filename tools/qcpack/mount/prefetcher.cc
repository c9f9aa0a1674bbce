#include "tools/qcpack/mount/prefetcher.h"

#include <algorithm>

namespace qcpack_cli {
namespace mount {

Prefetcher::~Prefetcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  asked_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Prefetcher::Decode(const GroupKey& key) {
  if (threads_ == 0 || cache_.Holds(key)) return;
  Task task;
  task.key = key;
  Push(task, true);
}

void Prefetcher::Store(uint32_t folder, uint32_t from, uint32_t to) {
  if (threads_ == 0 || !store_) return;
  Task task;
  task.decode = false;
  task.folder = folder;
  task.from = from;
  task.to = to;
  Push(task, true);
}

void Prefetcher::Push(const Task& task, bool first) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (task.decode && std::any_of(queue_.begin(), queue_.end(),
                                   [&](const Task& t) { return t.decode && t.key == task.key; })) {
      return;
    }
    if (workers_.empty()) {
      for (unsigned k = 0; k < threads_; ++k) workers_.emplace_back([this] { Work(); });
    }
    if (first) {
      queue_.push_front(task);
    } else {
      queue_.push_back(task);
    }
    if (queue_.size() > most_) queue_.pop_back();
  }
  asked_.notify_one();
}

void Prefetcher::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    asked_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const Task task = queue_.front();
    queue_.pop_front();
    lock.unlock();
    if (task.decode) {
      cache_.Get(task.key);  // decoded into the cache; a damaged one is said there
    } else {
      store_(task.folder, task.from, task.to);
    }
    lock.lock();
  }
}

}  // namespace mount
}  // namespace qcpack_cli
