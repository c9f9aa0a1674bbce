// Chunks of packed entries on their way from the workers to the one
// writer, which takes them strictly in entry order. Memory is bounded: a
// worker waits while too many bytes are in flight, except the worker of
// the entry the writer is waiting for, which can always hand over one
// chunk, so the pipeline never stalls.
#ifndef QCPACK_TOOLS_ORDERED_CHUNKS_H_
#define QCPACK_TOOLS_ORDERED_CHUNKS_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "tools/qcpack/format1/format.h"

namespace qcpack_cli {

struct PackedChunk {
  std::vector<unsigned char> bytes;
  bool last = false;        // the entry's final chunk
  bool written = false;     // with last: the entry is in the archive
  format1::EntryEnd end;     // with last and written
};

class OrderedChunks {
 public:
  OrderedChunks(size_t entries, size_t budget) : entries_(entries), budget_(budget) {}

  // From a worker; false once aborted (the chunk is dropped).
  bool Push(size_t entry, PackedChunk&& chunk);
  // For the writer: the next chunk of the entry in turn. False at the end
  // or once aborted.
  bool Pop(size_t* entry, PackedChunk* chunk);
  void Abort();
  bool aborted();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t entries_;
  size_t budget_;
  size_t head_ = 0;
  size_t inFlight_ = 0;
  bool aborted_ = false;
  std::map<size_t, std::deque<PackedChunk>> queues_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ORDERED_CHUNKS_H_
