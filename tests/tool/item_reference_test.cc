// Items that are references to an earlier entry's content: decoded back as
// written in the item header and in the compact index, and refused where
// they cannot be (no flag, another archive, a later or the same entry, a
// reference that stores bytes or is no file).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace {

using format::Item;

Item Reference(uint64_t index, uint64_t sameAs) {
  Item it;
  it.entry.index = index;
  it.entry.type = EntryType::kFile;
  it.entry.mode = 0644;
  it.entry.size = 5000;
  it.entry.path = "b/copy.h";
  it.entry.sameAs = sameAs;
  return it;
}

// Both forms of one item; false (with why) when either refuses it, and
// then both must.
bool RoundTrip(const Item& in, bool refs, Item* out, std::string* why) {
  const std::vector<unsigned char> bytes = format::EncodeItem(in);
  Item plain;
  std::string plainWhy;
  const bool plainGood = format::DecodeItem(bytes.data() + 2, bytes.size() - 2, true, &plain, &plainWhy, refs);
  std::vector<unsigned char> compact;
  format::CompactContext writing, reading;
  format::AppendCompactItem(compact, writing, 0, 0, in);
  format::IndexItem decoded;
  size_t at = 1;  // the body's length: one byte for so short an item
  const bool compactGood = format::DecodeCompactItem(compact.data() + at, compact.size() - at, true, reading,
                                                     &decoded, why, refs);
  EXPECT_EQ(plainGood, compactGood) << plainWhy << " / " << *why;
  if (!plainGood) *why = plainWhy;
  if (plainGood && compactGood) {
    EXPECT_EQ(plain.entry.sameAs, decoded.item.entry.sameAs);
    EXPECT_EQ(format::EncodeItem(plain), format::EncodeItem(decoded.item));
  }
  *out = plain;
  return plainGood && compactGood;
}

TEST(ItemReference, DecodesAsWritten) {
  for (uint64_t sameAs : {uint64_t(0), uint64_t(6), uint64_t(1) << 40}) {
    const Item in = Reference((uint64_t(1) << 40) + 1, sameAs);
    Item out;
    std::string why;
    ASSERT_TRUE(RoundTrip(in, true, &out, &why)) << why;
    EXPECT_TRUE(out.reference());
    EXPECT_EQ(out.entry.sameAs, sameAs);
    EXPECT_EQ(out.length, 0u);
    EXPECT_EQ(format::ItemHeaderSize(out), format::ItemHeaderSize(Reference(7, Entry::kOwnContent)) + 10);
  }
}

TEST(ItemReference, RefusesWhatCannotBe) {
  struct Case {
    const char* what;
    Item item;
    bool refs;
  };
  std::vector<Case> cases;
  cases.push_back({"without the header flag", Reference(7, 3), false});
  cases.push_back({"to itself", Reference(7, 7), true});
  cases.push_back({"to a later entry", Reference(7, 8), true});
  Item stores = Reference(7, 3);
  stores.length = 5000;
  cases.push_back({"with bytes of its own", stores, true});
  Item empty = Reference(7, 3);
  empty.entry.size = 0;
  cases.push_back({"of an empty file", empty, true});
  Item dir = Reference(7, 3);
  dir.entry.type = EntryType::kDirectory;
  dir.entry.size = 0;
  cases.push_back({"of a directory", dir, true});
  Item mapped = Reference(7, 3);
  mapped.mapped = true;
  mapped.span = 5000;
  cases.push_back({"with a map", mapped, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Item out;
    std::string why;
    EXPECT_FALSE(RoundTrip(c.item, c.refs, &out, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(ItemReference, RefusesAnotherArchive) {
  std::vector<unsigned char> bytes = format::EncodeItem(Reference(7, 3));
  // The archive number stands after the path: 2 + kItemFixed - 2 + path.
  const size_t archive = format::kItemFixed + std::string("b/copy.h").size();
  ASSERT_EQ(bytes[archive], 0);
  bytes[archive] = 1;
  Item out;
  std::string why;
  EXPECT_FALSE(format::DecodeItem(bytes.data() + 2, bytes.size() - 2, true, &out, &why, true));
  EXPECT_EQ(why, "a reference to another archive's content");
}

}  // namespace
}  // namespace qcpack_cli
