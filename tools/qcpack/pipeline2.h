// The hand-over of packing format 2: groups of entries from the walk to
// the workers, and their packed records from the workers to the one
// writer, strictly in group order. Waits are untimed but the writer's,
// which looks at the interrupt flag while it waits; a waiter is woken
// only when what it waits for may have come.
#ifndef QCPACK_TOOLS_PIPELINE2_H_
#define QCPACK_TOOLS_PIPELINE2_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "format2.h"

namespace qcpack_cli {

struct GroupJob {
  format2::GroupBegin begin;
  std::vector<format2::Item> items;  // in stream order, entry.source set
};

class JobQueue {
 public:
  // The walk waits while `limit` groups wait for a worker, so that what it
  // holds stays bounded however far ahead of the workers it is.
  explicit JobQueue(size_t limit) : limit_(limit) {}
  void Push(GroupJob&& job);
  // False once closed and empty, or aborted.
  bool Pop(GroupJob* job);
  void Close();
  void Abort();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<GroupJob> jobs_;
  size_t limit_;
  bool pusherWaiting_ = false;
  bool closed_ = false;
  bool aborted_ = false;
};

// About 1 MiB of a group's whole records.
struct GroupChunk {
  uint64_t group = 0;
  std::vector<unsigned char> bytes;
  bool last = false;
  // With last:
  format2::GroupEnd end;
  uint8_t kind = 0;
  uint32_t items = 0;
  std::vector<std::string> names;  // for -v, in entry order
};

class OrderedGroups {
 public:
  explicit OrderedGroups(size_t budget) : budget_(budget) {}
  // From a worker: waits while more than the budget is in flight, unless
  // the chunk is of the group the writer waits for. False once aborted.
  bool Push(GroupChunk&& chunk);
  // For the writer: the next chunk in group order. False at the end (all
  // groups written, their number told by SetTotal) or once aborted.
  bool Pop(GroupChunk* chunk);
  void SetTotal(uint64_t groups);
  void Abort();
  bool aborted() const { return aborted_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::map<uint64_t, std::deque<GroupChunk>> queues_;
  uint64_t head_ = 0;
  uint64_t total_ = UINT64_MAX;
  size_t inFlight_ = 0;
  size_t budget_;
  int roomWaiters_ = 0;
  bool writerWaiting_ = false;
  std::atomic<bool> aborted_{false};
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PIPELINE2_H_
