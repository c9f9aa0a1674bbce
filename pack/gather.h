// Gathering the blocks of a list into a plug-in's input buffer, shared by
// the compression and encryption stages.
#ifndef QCPACK_PACK_GATHER_H_
#define QCPACK_PACK_GATHER_H_

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "records/data_block.h"

namespace qcpack {

// Cuts the list's bytes, in order, into pieces of at most capacity bytes
// and calls send(plain, n, last) for each: a full buffer, then a partly
// filled one for the rest, so nothing waits between lists and no piece
// mixes the bytes of two lists. "last" is true for the piece that ends
// the list. The pieces are gathered into buffer; with inPlace (a plug-in
// that reads its input where it lies), a piece that lies whole in one
// block, or ends the list, is passed at its place in the block instead.
// send() owns the buffer's bytes only during the call, and must set
// *gathered back to 0.
// REQUIRES: buffer holds capacity bytes; 0 < capacity; *gathered == 0.
template <typename Send>
void GatherInto(const QCDataBlockList& list, unsigned char* buffer, uint32_t capacity,
                bool inPlace, uint32_t* gathered, Send send) {
  assert(buffer != nullptr && capacity != 0 && *gathered == 0);
  uint64_t left = list.TotalLength();  // bytes not yet in a piece
  for (QCDataBlock* b = list.First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    unsigned char* p = b->data;
    uint32_t n = b->length;
    while (n > 0) {
      if (inPlace && *gathered == 0 && (n >= capacity || b->next == nullptr)) {
        const uint32_t k = std::min(capacity, n);
        p += k;
        n -= k;
        left -= k;
        send(p - k, k, left == 0);
        continue;
      }
      const uint32_t k = std::min(capacity - *gathered, n);
      std::memcpy(buffer + *gathered, p, k);
      p += k;
      n -= k;
      left -= k;
      *gathered += k;
      if (*gathered == capacity) send(buffer, *gathered, left == 0);
      // Invariant: a full buffer never waits for the next block.
      assert(*gathered < capacity);
    }
  }
  assert(left == 0);
  if (*gathered != 0) send(buffer, *gathered, true);
  assert(*gathered == 0);
}

}  // namespace qcpack

#endif  // QCPACK_PACK_GATHER_H_
