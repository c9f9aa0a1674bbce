/*
 * Serves decoded groups to many threads from one map of slots under one mutex. Get enters a
 * loading slot, decodes with the mutex released, then records the result and wakes the waiting
 * threads; Evict drops the groups read longest ago. Only groups held decoded stand in recent_ and
 * count in held_, so loading and damaged slots are not evicted.
 */
#include "tools/qcpack/mount/group_cache.h"

namespace qcpack_cli {
namespace mount {

std::shared_ptr<const DecodedGroup> GroupCache::Get(const GroupKey& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto found = slots_.find(key);
    if (found == slots_.end()) break;
    Slot& slot = found->second;
    if (slot.damaged) return nullptr;
    if (slot.loading) {
      // Another thread decodes it: its bytes come once.
      loaded_.wait(lock);
      // Looked up afresh: the wait released the mutex, so the slot may have been evicted since,
      // and this thread then decodes the group itself.
      continue;
    }
    ++hits_;
    recent_.splice(recent_.begin(), recent_, slot.recent);
    return slot.group;
  }
  slots_.emplace(key, Slot());
  ++decodes_;
  lock.unlock();
  std::shared_ptr<DecodedGroup> decoded = std::make_shared<DecodedGroup>();
  std::string why;
  const bool good = decode_(key, decoded.get(), &why);
  lock.lock();
  Slot& slot = slots_[key];
  slot.loading = false;
  if (!good) {
    slot.damaged = true;
    lock.unlock();
    loaded_.notify_all();
    // Called with the mutex released: the cache's own methods lock it, and would deadlock if
    // called from here otherwise.
    damaged_(key, why);
    return nullptr;
  }
  slot.group = decoded;
  slot.bytes = decoded->Footprint();
  recent_.push_front(key);
  slot.recent = recent_.begin();
  held_ += slot.bytes;
  Evict();
  lock.unlock();
  loaded_.notify_all();
  return decoded;
}

// The caller holds the mutex. With a limit of 100, a group of 70 read after one of 60 makes 130:
// the 60 goes, 70 stay.
void GroupCache::Evict() {
  // The group just read stays, whatever its size; readers of an evicted
  // group keep it until they are done.
  while (held_ > limit_ && recent_.size() > 1) {
    const GroupKey oldest = recent_.back();
    recent_.pop_back();
    auto slot = slots_.find(oldest);
    held_ -= slot->second.bytes;
    slots_.erase(slot);
  }
}

std::shared_ptr<const DecodedGroup> GroupCache::Peek(const GroupKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = slots_.find(key);
  if (found == slots_.end() || found->second.loading || found->second.damaged) return nullptr;
  ++hits_;
  recent_.splice(recent_.begin(), recent_, found->second.recent);
  return found->second.group;
}

bool GroupCache::Holds(const GroupKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.count(key) != 0;
}

uint64_t GroupCache::decodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decodes_;
}

uint64_t GroupCache::hits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

size_t GroupCache::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

}  // namespace mount
}  // namespace qcpack_cli
