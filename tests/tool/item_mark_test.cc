// Items whose bytes are not all the file's: the padding of a short one
// tells its own length whatever that is and within the padding, anything
// else is refused; where the bytes read end in the file, with and without
// a map; a marked digest is none of the others, and is found again from
// what an item stores; and what a group of each kind may hold.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace {

using format::ItemMark;

// The last bytes of a padding of n bytes, as a short item's content ends.
std::vector<unsigned char> Padding(uint64_t n) {
  unsigned char tail[format::kMostPaddingTail];
  const size_t told = format::EncodePaddingTail(n, tail);
  EXPECT_LE(told, n) << "the length fits the padding";
  std::vector<unsigned char> bytes(size_t(std::min<uint64_t>(n, 64)) - told, 0);
  bytes.insert(bytes.end(), tail, tail + told);
  return bytes;
}

TEST(ItemMark, PaddingTellsItsLength) {
  for (uint64_t n : {uint64_t(1), uint64_t(2), uint64_t(127), uint64_t(128), uint64_t(129), uint64_t(16383),
                     uint64_t(16384), uint64_t(4) << 20, uint64_t(1) << 62, ~uint64_t(0)}) {
    const std::vector<unsigned char> bytes = Padding(n);
    // However much of the content the reader has at hand, up to the most
    // the length takes.
    for (size_t have = 1; have <= std::min(bytes.size(), format::kMostPaddingTail); ++have) {
      uint64_t got = 0;
      const bool told = format::DecodePaddingTail(bytes.data() + bytes.size() - have, have, &got);
      unsigned char tail[format::kMostPaddingTail];
      const size_t needed = format::EncodePaddingTail(n, tail);
      EXPECT_EQ(told, have >= needed) << n << " from " << have << " bytes";
      if (told) {
        EXPECT_EQ(got, n) << n;
      }
    }
  }
}

TEST(ItemMark, PaddingThatTellsNoLengthIsRefused) {
  struct Case {
    const char* what;
    std::vector<unsigned char> last;
  };
  const Case cases[] = {
      {"nothing at hand", {}},
      {"a zero: a padding of none", {0x00}},
      {"two bytes that tell 1: more than the padding", {0x00, 0x81}},
      {"its first byte not at hand", {0x80, 0x81}},
      {"every byte continues", std::vector<unsigned char>(10, 0xFF)},
      {"past 64 bits", {0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
  };
  for (const Case& c : cases) {
    uint64_t got = 0;
    EXPECT_FALSE(format::DecodePaddingTail(c.last.data(), c.last.size(), &got)) << c.what << ": " << got;
  }
}

TEST(ItemMark, WhereTheStoredBytesEndInTheFile) {
  format::Item plain;
  plain.offset = 8u << 20;
  plain.length = 4u << 20;
  EXPECT_EQ(format::FileOffsetOfStored(plain, 0), plain.offset);
  EXPECT_EQ(format::FileOffsetOfStored(plain, 1000), plain.offset + 1000);
  // With a map: extents at 100 (50 bytes) and 1000 (10 bytes) of its range.
  format::Item mapped = plain;
  mapped.mapped = true;
  mapped.span = 4u << 20;
  mapped.extents = {{100, 50}, {1000, 10}};
  mapped.length = 60;
  EXPECT_EQ(format::FileOffsetOfStored(mapped, 0), mapped.offset + 100) << "the first extent was not read";
  EXPECT_EQ(format::FileOffsetOfStored(mapped, 49), mapped.offset + 149);
  EXPECT_EQ(format::FileOffsetOfStored(mapped, 50), mapped.offset + 1000) << "the second extent was not read";
  EXPECT_EQ(format::FileOffsetOfStored(mapped, 55), mapped.offset + 1005);
  EXPECT_EQ(format::FileOffsetOfStored(mapped, 60), mapped.offset + mapped.span);
}

TEST(ItemMark, MarkedDigestsDifferFromEachOtherAndTheItemsOwn) {
  Digest whole{};
  whole[0] = 1;
  const unsigned char key[32] = {7};
  for (const unsigned char* macKey : {static_cast<const unsigned char*>(nullptr), key}) {
    const Digest unread = format::MarkItemDigest(macKey, whole, ItemMark::kUnread);
    const Digest shorter = format::MarkItemDigest(macKey, whole, ItemMark::kShort);
    EXPECT_EQ(format::MarkItemDigest(macKey, whole, ItemMark::kWhole), whole);
    // Compared as stored: their first 16 bytes.
    EXPECT_NE(std::memcmp(unread.data(), whole.data(), format::kShortItemDigest), 0);
    EXPECT_NE(std::memcmp(shorter.data(), whole.data(), format::kShortItemDigest), 0);
    EXPECT_NE(std::memcmp(unread.data(), shorter.data(), format::kShortItemDigest), 0);
  }
  EXPECT_NE(format::MarkItemDigest(nullptr, whole, ItemMark::kShort),
            format::MarkItemDigest(key, whole, ItemMark::kShort))
      << "under a key, a mark cannot be made without it";
}

TEST(ItemMark, FoundFromTheStoredDigestFullOrShort) {
  Digest whole{};
  whole[3] = 9;
  const unsigned char key[32] = {5};
  for (size_t n : {sizeof(Digest), size_t(format::kShortItemDigest)}) {
    for (ItemMark packed : {ItemMark::kWhole, ItemMark::kUnread, ItemMark::kShort}) {
      Digest stored = format::MarkItemDigest(key, whole, packed);
      std::fill(stored.begin() + std::ptrdiff_t(n), stored.end(), 0);
      ItemMark found = ItemMark::kWhole;
      EXPECT_TRUE(format::FindItemMark(key, whole, stored, n, &found)) << n;
      EXPECT_EQ(found, packed) << n;
      // Another item's digest, or the same without the key: no mark.
      Digest other = whole;
      other[0] ^= 1;
      EXPECT_FALSE(format::FindItemMark(key, other, stored, n, &found)) << n;
      if (packed != ItemMark::kWhole) {
        EXPECT_FALSE(format::FindItemMark(nullptr, whole, stored, n, &found)) << n;
      }
    }
  }
}

// What a group of each kind may hold, with groups of 4 MiB.
TEST(ItemFitsGroup, RunsHoldWholeFilesAndPartsHoldPiecesOfLargeOnes) {
  const uint64_t bound = 4u << 20;
  auto item = [](uint64_t size, uint64_t offset, uint64_t length, bool reference) {
    format::Item it;
    it.entry.type = EntryType::kFile;
    it.entry.size = size;
    it.offset = offset;
    it.length = length;
    if (reference) it.entry.sameAs = 1;
    return it;
  };
  struct Case {
    const char* what;
    format::Item item;
    bool inRun, inPart;
  };
  const std::vector<Case> cases = {
      {"a small whole file", item(1000, 0, 1000, false), true, false},
      {"a file of the bound, whole", item(bound, 0, bound, false), true, false},
      {"the first part of a large file", item(bound + 1, 0, bound, false), false, true},
      {"a later part", item(3 * bound, bound, bound, false), false, true},
      {"a part past the bound", item(3 * bound, bound, bound + 1, false), false, false},
      {"a piece of a small file", item(1000, 0, 500, false), false, false},
      {"a reference to a small file", item(1000, 0, 0, true), true, false},
      {"a reference to a large file", item(9 * bound, 0, 0, true), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format::ItemFitsGroup(c.item, format::kRun, bound), c.inRun) << c.what;
    EXPECT_EQ(format::ItemFitsGroup(c.item, format::kPart, bound), c.inPart) << c.what;
  }
}

}  // namespace
}  // namespace qcpack_cli
