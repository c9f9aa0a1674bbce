// Items that are references to an earlier entry's content: decoded back as
// written in the item header and in the compact index, and refused where
// they cannot be (no flag, another archive, a later or the same entry, a
// reference that stores bytes or is no file, one without its digest).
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
  for (size_t i = 0; i < it.entry.sameDigest.size(); ++i) it.entry.sameDigest[i] = static_cast<unsigned char>(0xA0 + i);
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
    EXPECT_EQ(plain.entry.sameDigest, decoded.item.entry.sameDigest);
    EXPECT_EQ(format::EncodeItem(plain), format::EncodeItem(decoded.item));
  }
  *out = plain;
  return plainGood && compactGood;
}

TEST(ItemReference, DecodesAsWritten) {
  for (bool extras : {false, true}) {
    for (uint64_t sameAs : {uint64_t(0), uint64_t(6), uint64_t(1) << 40}) {
      Item in = Reference((uint64_t(1) << 40) + 1, sameAs);
      if (extras) {
        // The digest stands before the extras, which must come back whole.
        in.entry.extras = true;
        in.entry.uid = 1000;
        in.entry.owner = "ann";
        in.entry.xattrs = {{"user.k", "v"}};
      }
      Item out;
      std::string why;
      ASSERT_TRUE(RoundTrip(in, true, &out, &why)) << why;
      EXPECT_TRUE(out.reference());
      EXPECT_EQ(out.entry.sameAs, sameAs);
      EXPECT_EQ(out.entry.sameDigest, in.entry.sameDigest);
      EXPECT_EQ(out.entry.owner, in.entry.owner);
      EXPECT_EQ(out.entry.xattrs, in.entry.xattrs);
      EXPECT_EQ(out.length, 0u);
      Item own = in;
      own.entry.sameAs = Entry::kOwnContent;
      EXPECT_EQ(format::ItemHeaderSize(out), format::ItemHeaderSize(own) + 2 + 8 + 32);
    }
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

// The form without the digest (archive and entry alone), in both forms
// of the item: refused, never taken with a digest of zeros.
TEST(ItemReference, RefusesOneWithoutItsDigest) {
  const Item in = Reference(7, 3);
  std::vector<unsigned char> plain = format::EncodeItem(in);
  plain.resize(plain.size() - 32);
  plain[0] = static_cast<unsigned char>(plain.size() - 2);
  plain[1] = 0;
  Item out;
  std::string why;
  EXPECT_FALSE(format::DecodeItem(plain.data() + 2, plain.size() - 2, true, &out, &why, true));
  EXPECT_FALSE(why.empty());

  std::vector<unsigned char> compact;
  format::CompactContext writing, reading;
  format::AppendCompactItem(compact, writing, 0, 0, in);
  ASSERT_LT(compact[0], 0x80);  // one byte of length
  for (size_t cut : {size_t(32), size_t(1)}) {
    SCOPED_TRACE(cut);
    std::vector<unsigned char> shorter(compact.begin(), compact.end() - std::ptrdiff_t(cut));
    shorter[0] = static_cast<unsigned char>(shorter.size() - 1);
    format::CompactContext fresh;
    format::IndexItem decoded;
    why.clear();
    EXPECT_FALSE(format::DecodeCompactItem(shorter.data() + 1, shorter.size() - 1, true, fresh, &decoded, &why, true));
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
