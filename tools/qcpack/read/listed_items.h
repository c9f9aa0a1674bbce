// Holding what a group holds against what the index lists for it: the
// index names every entry that list shows and unpack of a name restores,
// so an item that is not the one the index lists in its place is damage.
#ifndef QCPACK_TOOLS_LISTED_ITEMS_H_
#define QCPACK_TOOLS_LISTED_ITEMS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/format/records.h"

namespace qcpack_cli {

// An item the index lists for a group: where its header starts in the
// group's stream, and the header as EncodeItem writes it.
struct ListedItem {
  uint64_t at = 0;
  std::vector<unsigned char> header;
};
// A group's items as the index lists them, in stream order.
using ListedItems = std::vector<ListedItem>;

// An item a group held, as it is kept when the index comes after the
// groups (from a pipe): where it starts, and a digest of its group,
// place and header.
struct HeldItem {
  uint64_t at = 0;
  std::array<unsigned char, 16> fingerprint{};
};
constexpr size_t kHeldItemSize = 8 + 16;
HeldItem HoldItem(uint64_t group, uint64_t at, const std::vector<unsigned char>& header);

// What differs between an item and the one the index lists in its place,
// for a message: "name, mode and size differ", or "place differs" when
// only where it starts does.
std::string Differences(const format::Item& held, uint64_t heldAt, const format::Item& listed,
                        uint64_t listedAt);

// The listed item's header decoded; false when it is not one (it came
// from an index that was checked whole, so only a failed read gives that).
bool DecodeListed(const ListedItem& listed, format::Item* item);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_LISTED_ITEMS_H_
