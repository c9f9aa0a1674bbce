#include "records/data_block.h"

namespace {
// The largest block of a long range: a multiple of 64 KiB under 4 GiB, so
// that the blocks after the first stay aligned as the first one is.
constexpr uint64_t kMaxRangeBlock = 0xFFFF0000u;
}  // namespace

void QCDataBlockList::AppendRange(unsigned char* data, uint64_t length) {
  while (length > kMaxRangeBlock) {
    Append(data, static_cast<uint32_t>(kMaxRangeBlock));
    data += kMaxRangeBlock;
    length -= kMaxRangeBlock;
  }
  Append(data, static_cast<uint32_t>(length));
}

uint64_t QCDataBlockList::TotalLength() const {
  uint64_t total = 0;
  for (QCDataBlock* b = First(); b != nullptr; b = Next(b)) total += b->length;
  return total;
}
