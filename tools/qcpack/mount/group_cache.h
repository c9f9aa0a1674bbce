// Decoded, verified groups held for reads, bounded in memory: the group
// a read asks for is decoded once however many threads ask for it at
// once, kept while it is among the most recently read, and a damaged one
// is remembered as damaged.
#ifndef QCPACK_TOOLS_MOUNT_GROUP_CACHE_H_
#define QCPACK_TOOLS_MOUNT_GROUP_CACHE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tools/qcpack/mount/decoded_group.h"

namespace qcpack_cli {
namespace mount {

// A group by its archive (of those mounted) and number.
using GroupKey = std::pair<uint32_t, uint64_t>;

// Shared by every thread; what it is given outlives it.
class GroupCache {
 public:
  // Decodes a group: false, with why, when it is damaged. Called by many
  // threads at once, never twice for one group while it is held.
  using Decode = std::function<bool(const GroupKey& key, DecodedGroup* out, std::string* why)>;
  // Told once of each damaged group, by the thread that found it.
  using Damaged = std::function<void(const GroupKey& key, const std::string& why)>;

  // limit: the bytes of decoded groups held at most (the one being read
  // always stays, however large).
  GroupCache(size_t limit, Decode decode, Damaged damaged)
      : limit_(limit), decode_(std::move(decode)), damaged_(std::move(damaged)) {}

  // The group decoded and verified, or null when it is damaged.
  std::shared_ptr<const DecodedGroup> Get(const GroupKey& key);

  // The group when it is held decoded; null otherwise (nothing is decoded
  // nor waited for).
  std::shared_ptr<const DecodedGroup> Peek(const GroupKey& key);
  // Whether the group is held, being decoded, or known to be damaged.
  bool Holds(const GroupKey& key) const;

  size_t limit() const { return limit_; }
  uint64_t decodes() const;
  uint64_t hits() const;
  size_t held() const;

 private:
  struct Slot {
    std::shared_ptr<const DecodedGroup> group;
    bool loading = true;
    bool damaged = false;
    size_t bytes = 0;
    std::list<GroupKey>::iterator recent;
  };
  void Evict();

  const size_t limit_;
  const Decode decode_;
  const Damaged damaged_;
  mutable std::mutex mutex_;
  std::condition_variable loaded_;
  std::map<GroupKey, Slot> slots_;
  std::list<GroupKey> recent_;  // held groups, the most recently read first
  size_t held_ = 0;
  uint64_t decodes_ = 0;
  uint64_t hits_ = 0;
};

}  // namespace mount
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_GROUP_CACHE_H_
