// One group decoded and verified: what the cache holds and reads are
// served from.
#ifndef QCPACK_TOOLS_MOUNT_DECODED_GROUP_H_
#define QCPACK_TOOLS_MOUNT_DECODED_GROUP_H_

#include <cstddef>
#include <array>
#include <cstdint>
#include <vector>

#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace mount {

// An item of the group: where it stands, the range of its file it
// covers, and where its stored bytes are among the group's.
struct DecodedItem {
  uint64_t at = 0;  // where its header starts in the group's stream
  uint64_t entry = 0;
  uint64_t offset = 0;  // in the file
  uint64_t range = 0;
  uint64_t bytesAt = 0;  // among DecodedGroup::bytes
  uint64_t stored = 0;
  // Stored bytes from here on were not the file's (a file that ended early
  // while it was packed): read as zeros.
  uint64_t readEnd = UINT64_MAX;
  bool unread = false;  // a read failed when it was packed: nothing of it is served
  bool mapped = false;  // its bytes are its extents' alone
  std::vector<format::Extent> extents;  // with a map; else its bytes are its range
  // A reference stores none: its bytes are those of the entry it names,
  // as its verified item names it, when they give the digest it carries
  // of the content it was found to share.
  uint64_t sameAs = Entry::kOwnContent;
  std::array<unsigned char, 32> sameDigest{};
  bool reference() const { return sameAs != Entry::kOwnContent; }
};

struct DecodedGroup {
  std::vector<DecodedItem> items;  // in stream order
  std::vector<unsigned char> bytes;

  // The item whose header starts at `at`, or null.
  const DecodedItem* ItemAt(uint64_t at) const;
  // Copies the bytes of `item`'s file from `offset` (within the item's
  // range) into `to`, n of them at most: holes and what was not read as
  // zeros. Returns how many were copied.
  size_t Copy(const DecodedItem& item, uint64_t offset, unsigned char* to, size_t n) const;
  // The memory it holds, for the cache's bound.
  size_t Footprint() const;
};

}  // namespace mount
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_DECODED_GROUP_H_
