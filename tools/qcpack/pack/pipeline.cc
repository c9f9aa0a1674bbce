#include "tools/qcpack/pack/pipeline.h"

#include <chrono>

#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {

void JobQueue::Push(GroupJob&& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!aborted_ && jobs_.size() >= limit_) {
    pusherWaiting_ = true;
    room_.wait(lock);
    pusherWaiting_ = false;
  }
  if (aborted_) return;
  jobs_.push_back(std::move(job));
  ready_.notify_one();
}

bool JobQueue::Pop(GroupJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return aborted_ || !jobs_.empty() || closed_; });
  if (aborted_ || jobs_.empty()) return false;
  *job = std::move(jobs_.front());
  jobs_.pop_front();
  if (pusherWaiting_) room_.notify_one();
  return true;
}

void JobQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

void JobQueue::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  ready_.notify_all();
  room_.notify_all();
}

StagePipe::StagePipe(size_t buffers, size_t bufferSize) : unmade_(buffers), bufferSize_(bufferSize) {}

bool StagePipe::TakeBuffer(std::vector<unsigned char>* buffer) {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [&] { return aborted_ || !free_.empty() || unmade_ > 0; });
  if (aborted_) return false;
  if (!free_.empty()) {
    *buffer = std::move(free_.back());
    free_.pop_back();
  } else {
    --unmade_;
    lock.unlock();
    buffer->assign(bufferSize_, 0);
  }
  return true;
}

bool StagePipe::Send(StageMessage&& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (aborted_) return false;
  messages_.push_back(std::move(message));
  sent_.notify_one();
  return true;
}

void StagePipe::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  sent_.notify_one();
}

bool StagePipe::Receive(StageMessage* message) {
  std::unique_lock<std::mutex> lock(mutex_);
  sent_.wait(lock, [&] { return aborted_ || !messages_.empty() || closed_; });
  if (aborted_ || messages_.empty()) return false;
  *message = std::move(messages_.front());
  messages_.pop_front();
  return true;
}

void StagePipe::GiveBack(std::vector<unsigned char>&& buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(std::move(buffer));
  freed_.notify_one();
}

void StagePipe::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  freed_.notify_all();
  sent_.notify_all();
}

bool OrderedGroups::Push(GroupChunk&& chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t size = chunk.bytes.size();
  while (!aborted_ && chunk.group != head_ && inFlight_ + size > budget_) {
    ++roomWaiters_;
    room_.wait(lock);
    --roomWaiters_;
  }
  if (aborted_) return false;
  inFlight_ += size;
  const uint64_t group = chunk.group;
  queues_[group].push_back(std::move(chunk));
  if (group == head_ && writerWaiting_) ready_.notify_one();
  return true;
}

bool OrderedGroups::Pop(GroupChunk* chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (Interrupted() && !aborted_) {
      aborted_ = true;
      room_.notify_all();
    }
    if (aborted_ || head_ >= total_) return false;
    auto it = queues_.find(head_);
    if (it != queues_.end() && !it->second.empty()) {
      *chunk = std::move(it->second.front());
      it->second.pop_front();
      inFlight_ -= chunk->bytes.size();
      if (chunk->last) {
        queues_.erase(it);
        ++head_;
      }
      // The worker of the new head group, or one waiting for room, may go on.
      if (roomWaiters_ != 0) room_.notify_all();
      return true;
    }
    writerWaiting_ = true;
    // The one timed wait: an interrupt must be seen while nothing moves.
    ready_.wait_for(lock, std::chrono::milliseconds(200));
    writerWaiting_ = false;
  }
}

void OrderedGroups::SetTotal(uint64_t groups) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_ = groups;
  ready_.notify_one();
}

void OrderedGroups::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  room_.notify_all();
  ready_.notify_all();
}

}  // namespace qcpack_cli
