#include "tools/qcpack/format1/ordered_chunks.h"

#include <chrono>

#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {

bool OrderedChunks::Push(size_t entry, PackedChunk&& chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Timed waits, so that an interrupt is seen even when nothing moves.
  while (!changed_.wait_for(lock, std::chrono::milliseconds(200), [&] {
    if (Interrupted()) aborted_ = true;
    if (aborted_ || inFlight_ + chunk.bytes.size() <= budget_) return true;
    if (entry != head_) return false;
    auto it = queues_.find(entry);
    return it == queues_.end() || it->second.empty();
  })) {
  }
  if (aborted_) return false;
  inFlight_ += chunk.bytes.size();
  queues_[entry].push_back(std::move(chunk));
  changed_.notify_all();
  return true;
}

bool OrderedChunks::Pop(size_t* entry, PackedChunk* chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (Interrupted()) aborted_ = true;
    if (aborted_ || head_ >= entries_) return false;
    auto it = queues_.find(head_);
    if (it != queues_.end() && !it->second.empty()) {
      *entry = head_;
      *chunk = std::move(it->second.front());
      it->second.pop_front();
      inFlight_ -= chunk->bytes.size();
      if (chunk->last) {
        queues_.erase(it);
        ++head_;
      }
      changed_.notify_all();
      return true;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void OrderedChunks::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  changed_.notify_all();
}

bool OrderedChunks::aborted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborted_;
}

}  // namespace qcpack_cli
