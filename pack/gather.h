// Gathering the blocks of a list into a plug-in's input buffer, shared by
// the compression and encryption stages.
#ifndef QCPACK_PACK_GATHER_H_
#define QCPACK_PACK_GATHER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "records/data_block.h"

namespace qcpack {

// Copies the list's bytes into buffer in order, calling send() each time
// the buffer is full and once more for a partly filled buffer at the end,
// so nothing waits between lists. send() empties the buffer: it sets
// *gathered back to 0.
template <typename Send>
void GatherInto(const QCDataBlockList& list, unsigned char* buffer, uint32_t capacity,
                uint32_t* gathered, Send send) {
  for (QCDataBlock* b = list.First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    const unsigned char* p = b->data;
    uint32_t n = b->length;
    while (n > 0) {
      const uint32_t k = std::min(capacity - *gathered, n);
      std::memcpy(buffer + *gathered, p, k);
      p += k;
      n -= k;
      *gathered += k;
      if (*gathered == capacity) send();
    }
  }
  if (*gathered != 0) send();
}

// The same for a plug-in that reads its input in place: a piece that lies
// whole in one block (or ends the list, which ends a piece anyway) goes to
// sendInPlace(data, length) without a copy; only pieces that straddle
// blocks are gathered into buffer.
template <typename Send, typename SendInPlace>
void GatherInto(const QCDataBlockList& list, unsigned char* buffer, uint32_t capacity,
                uint32_t* gathered, Send send, SendInPlace sendInPlace) {
  for (QCDataBlock* b = list.First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    unsigned char* p = b->data;
    uint32_t n = b->length;
    while (n > 0) {
      if (*gathered == 0 && (n >= capacity || b->next == nullptr)) {
        const uint32_t k = std::min(capacity, n);
        sendInPlace(p, k);
        p += k;
        n -= k;
        continue;
      }
      const uint32_t k = std::min(capacity - *gathered, n);
      std::memcpy(buffer + *gathered, p, k);
      p += k;
      n -= k;
      *gathered += k;
      if (*gathered == capacity) send();
    }
  }
  if (*gathered != 0) send();
}

}  // namespace qcpack

#endif  // QCPACK_PACK_GATHER_H_
