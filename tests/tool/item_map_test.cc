// Items of sparse files: the map of data extents an item header carries,
// decoded back as written, every bad map refused, and a map bounded by
// merging the extents the narrowest holes keep apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace {

using format::Extent;
using format::Item;

// A part of a 20 MiB file: its second 4 MiB, with the given map.
Item MappedPart(std::vector<Extent> extents, bool extras) {
  Item it;
  it.entry.index = 7;
  it.entry.type = EntryType::kFile;
  it.entry.mode = 0644;
  it.entry.size = 20u << 20;
  it.entry.path = "disk.img";
  if (extras) {
    it.entry.extras = true;
    it.entry.owner = "root";
    it.entry.xattrs = {{"user.note", "n"}};
  }
  it.offset = format::kPartBytes;
  it.mapped = true;
  it.span = format::kPartBytes;
  it.extents = std::move(extents);
  for (const Extent& x : it.extents) it.length += x.length;
  return it;
}

bool Decode(const Item& item, bool maps, Item* out, std::string* why) {
  const std::vector<unsigned char> bytes = format::EncodeItem(item);
  return format::DecodeItem(bytes.data() + 2, bytes.size() - 2, maps, out, why);
}

TEST(ItemMap, DecodesAsWritten) {
  for (bool extras : {false, true}) {
    for (const std::vector<Extent>& map : std::vector<std::vector<Extent>>{
             {},                                          // holes alone
             {{0, 4096}},                                 // data at the start
             {{0, 10}, {10, 5}, {8192, 1}},               // extents may touch
             {{4096, format::kPartBytes - 4096}},        // to the end of the range
         }) {
      const Item in = MappedPart(map, extras);
      Item out;
      std::string why;
      ASSERT_TRUE(Decode(in, true, &out, &why)) << why;
      EXPECT_TRUE(out.mapped);
      EXPECT_EQ(out.span, in.span);
      EXPECT_EQ(out.length, in.length);
      EXPECT_EQ(out.extents, in.extents);
      EXPECT_EQ(out.range(), format::kPartBytes);
      EXPECT_EQ(out.entry.path, "disk.img");
      EXPECT_EQ(out.entry.xattrs, in.entry.xattrs);
    }
  }
}

TEST(ItemMap, RefusesBadMaps) {
  const uint64_t span = format::kPartBytes;
  struct Case {
    const char* what;
    std::vector<Extent> extents;
    int64_t lengthOff;  // added to the extents' sum
    uint64_t span;
  };
  std::vector<Extent> tooMany;
  for (uint64_t i = 0; i <= format::kMostExtents; ++i) tooMany.push_back({i * 2, 1});
  const Case cases[] = {
      {"unsorted", {{100, 10}, {0, 10}}, 0, span},
      {"overlapping", {{0, 100}, {50, 100}}, 0, span},
      {"the same extent twice", {{0, 100}, {0, 100}}, 0, span},
      {"an empty extent", {{0, 100}, {200, 0}}, 0, span},
      {"starting past the range", {{span + 1, 1}}, 0, span},
      {"running past the range", {{span - 10, 11}}, 0, span},
      {"a length that wraps", {{10, UINT64_MAX - 5}}, 0, span},
      {"a sum above the stored length", {{0, 100}}, -1, span},
      {"a sum below the stored length", {{0, 100}}, 1, span},
      {"a range past the file's end", {{0, 100}}, 0, (20u << 20) - span + 1},
      {"more extents than a map holds", tooMany, 0, span},
  };
  for (const Case& c : cases) {
    Item in = MappedPart(c.extents, false);
    in.length += c.lengthOff;
    in.span = c.span;
    Item out;
    std::string why;
    EXPECT_FALSE(Decode(in, true, &out, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  // A map that is not a file's.
  Item dir = MappedPart({{0, 1}}, false);
  dir.entry.type = EntryType::kDirectory;
  dir.entry.size = 0;
  dir.offset = 0;
  dir.span = 0;
  Item out;
  std::string why;
  EXPECT_FALSE(Decode(dir, true, &out, &why));
}

TEST(ItemMap, RefusedWhereTheArchiveHasNoMaps) {
  Item out;
  std::string why;
  EXPECT_FALSE(Decode(MappedPart({{0, 4096}}, false), false, &out, &why));
  EXPECT_EQ(why, "a map of extents in an archive that has none");
  // The same item without a map is as before.
  Item plain = MappedPart({}, false);
  plain.mapped = false;
  plain.length = format::kPartBytes;
  EXPECT_TRUE(Decode(plain, false, &out, &why)) << why;
  EXPECT_FALSE(out.mapped);
  EXPECT_EQ(out.range(), format::kPartBytes);
}

TEST(ItemMap, BoundMergesAcrossTheNarrowestHoles) {
  struct Case {
    std::vector<Extent> in;
    size_t most;
    std::vector<Extent> want;
  };
  const Case cases[] = {
      {{{0, 1}, {10, 1}}, 2, {{0, 1}, {10, 1}}},                          // within the bound
      {{{0, 1}, {10, 1}, {12, 1}, {30, 2}}, 3, {{0, 1}, {10, 3}, {30, 2}}},  // the 1-byte hole
      {{{0, 1}, {10, 1}, {12, 1}, {30, 2}}, 2, {{0, 13}, {30, 2}}},         // then the 9-byte one
      {{{0, 1}, {3, 1}, {6, 1}, {9, 1}}, 3, {{0, 4}, {6, 1}, {9, 1}}},      // equal holes: the first
      {{{0, 1}, {3, 1}, {6, 1}}, 1, {{0, 7}}},
  };
  for (const Case& c : cases) {
    std::vector<Extent> x = c.in;
    format::BoundExtents(&x, c.most);
    EXPECT_EQ(x, c.want);
  }
  // Many extents: the bound holds, and every byte of data is still covered.
  std::vector<Extent> many;
  for (uint64_t i = 0, at = 0; i < 600; ++i, at += 4096 * (2 + i % 3)) many.push_back({at, 100});
  std::vector<Extent> bounded = many;
  format::BoundExtents(&bounded);
  ASSERT_EQ(bounded.size(), format::kMostExtents);
  size_t j = 0;
  for (const Extent& x : many) {
    while (j < bounded.size() && bounded[j].offset + bounded[j].length <= x.offset) ++j;
    ASSERT_LT(j, bounded.size());
    EXPECT_LE(bounded[j].offset, x.offset);
    EXPECT_GE(bounded[j].offset + bounded[j].length, x.offset + x.length);
  }
}

}  // namespace
}  // namespace qcpack_cli
