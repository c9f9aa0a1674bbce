// Items whose bytes are not all the file's: the padding of a short one
// tells its own length whatever that is and within the padding, anything
// else is refused; where the bytes read end in the file, with and without
// a map; and a marked digest is none of the others.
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

}  // namespace
}  // namespace qcpack_cli
