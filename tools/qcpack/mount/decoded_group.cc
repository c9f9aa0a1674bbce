#include "tools/qcpack/mount/decoded_group.h"

#include <algorithm>
#include <cstring>

namespace qcpack_cli {
namespace mount {

const DecodedItem* DecodedGroup::ItemAt(uint64_t at) const {
  auto found = std::lower_bound(items.begin(), items.end(), at,
                                [](const DecodedItem& i, uint64_t a) { return i.at < a; });
  return found != items.end() && found->at == at ? &*found : nullptr;
}

size_t DecodedGroup::Copy(const DecodedItem& item, uint64_t offset, unsigned char* to, size_t n) const {
  if (offset >= item.range) return 0;
  n = size_t(std::min<uint64_t>(n, item.range - offset));
  std::memset(to, 0, n);
  // The stored bytes of [offset, offset + n): the whole range without a
  // map, else each extent's share of it.
  const auto copyStored = [&](uint64_t fileAt, uint64_t storedAt, uint64_t length) {
    // Bytes past where a short item's file ended stay zeros.
    if (storedAt >= item.readEnd) return;
    length = std::min(length, item.readEnd - storedAt);
    std::memcpy(to + (fileAt - offset), bytes.data() + item.bytesAt + storedAt, size_t(length));
  };
  if (!item.mapped) {
    copyStored(offset, offset, n);
    return n;
  }
  uint64_t storedAt = 0;
  for (const format::Extent& x : item.extents) {
    const uint64_t from = std::max(x.offset, offset);
    const uint64_t to_ = std::min(x.offset + x.length, offset + n);
    if (from < to_) copyStored(from, storedAt + (from - x.offset), to_ - from);
    storedAt += x.length;
    if (x.offset >= offset + n) break;
  }
  return n;
}

size_t DecodedGroup::Footprint() const {
  size_t extents = 0;
  for (const DecodedItem& i : items) extents += i.extents.capacity() * sizeof(format::Extent);
  return bytes.capacity() + items.capacity() * sizeof(DecodedItem) + extents + sizeof(*this);
}

}  // namespace mount
}  // namespace qcpack_cli
