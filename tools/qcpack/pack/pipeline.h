// The hand-over of packing format 2: groups of entries from the walk to
// the workers, within a worker the plain bytes of its groups from the
// thread that reads them to the one that packs them, and the packed
// records from the workers to the one writer, strictly in group order. Waits are untimed but the writer's,
// which looks at the interrupt flag while it waits; a waiter is woken
// only when what it waits for may have come.
#ifndef QCPACK_TOOLS_PIPELINE_H_
#define QCPACK_TOOLS_PIPELINE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/pack/read_notices.h"

namespace qcpack_cli {

struct GroupJob {
  format::GroupBegin begin;
  std::vector<format::Item> items;  // in stream order, entry.source set
};

// From the walk (one thread) to the workers (any number); owns the groups
// that wait.
class JobQueue {
 public:
  // The walk waits while `limit` groups wait for a worker, so that what it
  // holds stays bounded however far ahead of the workers it is.
  explicit JobQueue(size_t limit) : limit_(limit) {}
  // Waits for room; dropped once aborted.
  // REQUIRES: from the one thread of the walk, before Close.
  void Push(GroupJob&& job);
  // False once closed and empty, or aborted.
  bool Pop(GroupJob* job);
  // Nothing more comes. REQUIRES: from the thread of the walk.
  void Close();
  // Every waiter stops waiting; from any thread.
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

// What a worker's reader hands its packer: a group's start, its plain
// bytes in buffers of the stage's size, its end.
struct StageMessage {
  enum Kind : uint8_t { kStart, kBytes, kEnd };
  Kind kind = kBytes;
  format::GroupBegin begin;          // kStart
  std::vector<unsigned char> buffer;  // kBytes: its first `used` bytes
  size_t used = 0;
  Digest digest{};                    // kEnd: the group's digest
  std::vector<std::string> names;     // kEnd, for -v, in entry order
  std::vector<ReadNotice> notices;    // kEnd: what its files did while read
};

// Between one reader and one packer. A fixed number of buffers circulate,
// so the reader is at most that far ahead; and since every group fills at
// least one buffer, what waits in between is bounded too. Buffers are
// handed over whole: the packer is given the portions one thread alone
// would give it, so the archive does not depend on who read what when.
// Owns the buffers and the messages in between.
class StagePipe {
 public:
  StagePipe(size_t buffers, size_t bufferSize);
  // For the reader: a buffer to fill (bufferSize bytes), waiting while
  // all are out. False once aborted.
  bool TakeBuffer(std::vector<unsigned char>* buffer);
  // For the reader; never waits. False once aborted.
  bool Send(StageMessage&& message);
  // For the reader: nothing more comes.
  void Close();
  // For the packer: the next message, waiting for it. False once closed
  // and drained, or aborted.
  bool Receive(StageMessage* message);
  // For the packer: a buffer it has packed.
  void GiveBack(std::vector<unsigned char>&& buffer);
  // From either side: the other stops waiting.
  void Abort();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::condition_variable sent_;
  std::vector<std::vector<unsigned char>> free_;
  std::deque<StageMessage> messages_;
  size_t unmade_;  // buffers not yet allocated
  size_t bufferSize_;
  bool closed_ = false;
  bool aborted_ = false;
};

// About 1 MiB of a group's whole records.
struct GroupChunk {
  uint64_t group = 0;
  std::vector<unsigned char> bytes;
  bool last = false;
  // With last:
  format::GroupEnd end;
  uint8_t kind = 0;
  uint32_t items = 0;
  uint64_t firstEntry = 0;
  std::vector<std::string> names;  // for -v, in entry order
  std::vector<ReadNotice> notices;
};

// From the workers (any number) to the one writer; owns the chunks in
// flight, about `budget` bytes of them at most.
class OrderedGroups {
 public:
  explicit OrderedGroups(size_t budget) : budget_(budget) {}
  // From a worker: waits while more than the budget is in flight, unless
  // the chunk is of the group the writer waits for. False once aborted.
  bool Push(GroupChunk&& chunk);
  // For the writer: the next chunk in group order. False at the end (all
  // groups written, their number told by SetTotal) or once aborted.
  // REQUIRES: from the one writer.
  bool Pop(GroupChunk* chunk);
  // How many groups there are, once the walk is done.
  void SetTotal(uint64_t groups);
  // Every waiter stops waiting; from any thread.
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

#endif  // QCPACK_TOOLS_PIPELINE_H_
