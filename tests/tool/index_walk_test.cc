// The archive index read item by item: every item where it stands, the
// groups and what was left out, and every damaged index refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/read/item_set.h"

namespace qcpack_cli {
namespace {

using format::Index;
using format::IndexItem;
using format::IndexWalk;

// The index's bytes in memory; reads past `failFrom` fail, as a temporary
// file that cannot be read back does.
class Source : public format::IndexSource {
 public:
  explicit Source(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t at, unsigned char* to, size_t n) override {
    ++reads;
    if (at > bytes_.size() || n > bytes_.size() - at || at + n > failFrom) return false;
    if (n != 0) std::memcpy(to, bytes_.data() + at, n);
    return true;
  }
  uint64_t failFrom = UINT64_MAX;
  int reads = 0;

 private:
  std::vector<unsigned char> bytes_;
};

// An index of `count` items in three groups: files, directories, links,
// a large file's parts, and now and then extras with an attribute large
// enough that an item crosses the walk's window.
Index MakeIndex(size_t count, bool leftOut) {
  Index x;
  for (uint64_t g = 0; g < 3; ++g) {
    format::IndexGroup group;
    group.group = g;
    group.offset = 100 + g * 1000;
    group.bytes = 900;
    group.kind = g == 2 ? format::kPart : format::kRun;
    group.digest[0] = static_cast<unsigned char>(g + 1);
    x.groups.push_back(group);
  }
  uint64_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    IndexItem it;
    Entry& e = it.item.entry;
    // Entries out of walk order, in a few folders, as runs ordered by name
    // have them.
    e.index = (i * 7919) % count;
    e.path = (i % 5 == 4 ? std::string() : "dir" + std::to_string(i % 7) + "/sub/") + "entry-" +
             std::to_string(i) + std::string(i % 50, 'x');
    e.mode = i % 3 == 0 ? 0755 : 0644;
    e.mtimeSec = 1700000000 + int64_t(i);
    switch (i % 4) {
      case 0: e.type = EntryType::kFile; e.size = i; it.item.length = i; break;
      case 1: e.type = EntryType::kDirectory; break;
      case 2: e.type = EntryType::kSymlink; e.target = "../t" + std::to_string(i); break;
      case 3:
        e.type = EntryType::kFile;
        e.size = 3 * format::kPartBytes;
        it.item.offset = format::kPartBytes;
        it.item.length = format::kPartBytes;
        break;
    }
    if (i % 97 == 5) {
      e.extras = true;
      e.uid = 1000;
      e.owner = "someone";
      e.xattrs.push_back({"user.big", std::string(40000 + i, 'v')});
    }
    it.group = i % 3;
    it.at = at;
    at += format::ItemHeaderSize(it.item);
    x.items.push_back(it);
  }
  if (leftOut) x.leftOut = {{"gone/one", "cannot be read"}, {"", "the root cannot be listed"}};
  return x;
}

void ExpectSameItem(const IndexItem& a, const IndexItem& b) {
  EXPECT_EQ(a.group, b.group);
  EXPECT_EQ(a.at, b.at);
  EXPECT_EQ(a.item.offset, b.item.offset);
  EXPECT_EQ(a.item.length, b.item.length);
  const Entry &x = a.item.entry, &y = b.item.entry;
  EXPECT_EQ(x.index, y.index);
  EXPECT_EQ(x.type, y.type);
  EXPECT_EQ(x.size, y.size);
  EXPECT_EQ(x.mtimeSec, y.mtimeSec);
  EXPECT_EQ(x.path, y.path);
  EXPECT_EQ(x.target, y.target);
  EXPECT_EQ(x.owner, y.owner);
  EXPECT_EQ(x.xattrs, y.xattrs);
}

const format::IndexForm kPlain{true, false}, kCompact{true, true};

TEST(IndexWalkTest, GivesTheGroupsEveryItemInItsPlaceAndWhatWasLeftOut) {
  for (const format::IndexForm form : {kPlain, kCompact})
  for (const bool leftOut : {false, true}) {
    SCOPED_TRACE(std::string(form.compact ? "compact" : "plain") +
                 (leftOut ? ", with what was left out" : ", without a tail"));
    const Index want = MakeIndex(3000, leftOut);
    std::vector<unsigned char> bytes = want.Encode(form);
    // An index without extras ends after its items.
    if (!leftOut) bytes.resize(bytes.size() - 8);
    Source source(bytes);
    IndexWalk walk(source, form);
    std::vector<format::IndexGroup> groups;
    uint64_t count = 0;
    ASSERT_TRUE(walk.Head(&groups, &count));
    EXPECT_EQ(count, want.items.size());
    ASSERT_EQ(groups.size(), want.groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(groups[g].offset, want.groups[g].offset);
      EXPECT_EQ(groups[g].kind, want.groups[g].kind);
      EXPECT_TRUE(SameDigest(groups[g].digest, want.groups[g].digest));
    }
    std::vector<uint64_t> places;
    IndexItem item;
    uint64_t at = 0;
    size_t n = 0;
    while (walk.Next(&item, &at)) {
      ASSERT_LT(n, want.items.size());
      ExpectSameItem(item, want.items[n++]);
      places.push_back(at);
    }
    EXPECT_FALSE(walk.failed());
    EXPECT_EQ(n, want.items.size());
    std::vector<std::pair<std::string, std::string>> tail;
    ASSERT_TRUE(walk.Tail(&tail));
    EXPECT_EQ(tail, want.leftOut);
    // The bytes are read a window at a time, not once a field.
    EXPECT_LT(source.reads, 200);
    // Any item again from where Next said it starts, last first; a compact
    // item cannot be decoded without those before it.
    for (size_t i = places.size(); i-- > 0;) {
      if (i % 7 != 0 && i + 1 != places.size()) continue;
      ASSERT_EQ(walk.ItemAt(places[i], &item), !form.compact);
      if (!form.compact) ExpectSameItem(item, want.items[i]);
    }
    // Decode, all at once, gives the same.
    Index all;
    ASSERT_TRUE(Index::Decode(bytes.data(), bytes.size(), &all, form));
    ASSERT_EQ(all.items.size(), want.items.size());
    ExpectSameItem(all.items.back(), want.items.back());
    EXPECT_EQ(all.leftOut, want.leftOut);
  }
}

bool Walks(const std::vector<unsigned char>& bytes, format::IndexForm form = kPlain) {
  Source source(bytes);
  Index head;
  size_t items = 0;
  return format::WalkIndex(source, &head, [&](const IndexItem&, uint64_t) { ++items; }, form);
}

TEST(IndexWalkTest, RefusesEveryCutButTheOneThatLeavesOutOnlyTheTail) {
  for (const format::IndexForm form : {kPlain, kCompact}) {
    SCOPED_TRACE(form.compact ? "compact" : "plain");
    const Index want = MakeIndex(40, true);
    const std::vector<unsigned char> bytes = want.Encode(form);
    const size_t tail = format::EncodeIndexTail(want.leftOut).size();
    for (size_t n = 0; n < bytes.size(); ++n) {
      const std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
      Index decoded;
      const bool good = n == bytes.size() - tail;
      EXPECT_EQ(Walks(cut, form), good) << "cut to " << n << " of " << bytes.size();
      EXPECT_EQ(Index::Decode(cut.data(), cut.size(), &decoded, form), good) << "cut to " << n;
    }
  }
}

// The fields of one compact item, each a single byte as it is stored
// unless a case makes it longer.
struct CompactFields {
  uint8_t type = uint8_t(EntryType::kFile), flags = 0;
  uint64_t folderRef = 0, folderShared = 0;
  std::string folder = "dir/";
  uint64_t mode = 0, nanoseconds = 0, size = 1, rest = 0, lastShared = 0;
  std::string last = "a", target;
  std::vector<unsigned char> raw;  // appended to the body
};

std::vector<unsigned char> CompactIndex(const CompactFields& f) {
  std::vector<unsigned char> body;
  ByteWriter w(body);
  w.U8(f.type);
  w.U8(f.flags);
  w.Var(0);  // group
  w.Var(0);  // where it starts
  w.Var(f.folderRef);
  if (f.folderRef == 0) {
    w.Var(f.folderShared);
    w.Var(f.folder.size());
    w.Bytes(f.folder.data(), f.folder.size());
  }
  w.Var(0);  // entry
  w.Var(f.mode);
  w.Var(0);  // mtime
  w.Var(f.nanoseconds);
  w.Var(f.size);
  w.Var(0);  // offset
  w.Var(f.rest);
  w.Var(f.lastShared);
  w.Var(f.last.size());
  w.Bytes(f.last.data(), f.last.size());
  w.Var(f.target.size());
  w.Bytes(f.target.data(), f.target.size());
  body.insert(body.end(), f.raw.begin(), f.raw.end());
  std::vector<unsigned char> out = format::EncodeIndexHead({}, 1);
  ByteWriter(out).Var(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(IndexWalkTest, RefusesMalformedCompactItems) {
  struct Case {
    const char* what;
    std::function<void(CompactFields&)> change;
  };
  const Case cases[] = {
      {"a folder number beyond those since the restart", [](CompactFields& f) { f.folderRef = 1; }},
      {"a folder sharing more than the newest has", [](CompactFields& f) { f.folderShared = 1; }},
      {"a last component sharing more than the one before has", [](CompactFields& f) { f.lastShared = 1; }},
      {"an empty name", [](CompactFields& f) { f.folder.clear(), f.last.clear(); }},
      {"a name longer than any", [](CompactFields& f) { f.last.assign(format::kMaxPath, 'n'); }},
      {"a mode beyond its bits", [](CompactFields& f) { f.mode = 010000; }},
      {"nanoseconds of a whole second", [](CompactFields& f) { f.nanoseconds = 1000000000; }},
      {"a length beyond the size", [](CompactFields& f) { f.rest = 2; }},
      {"a directory with a size", [](CompactFields& f) { f.type = uint8_t(EntryType::kDirectory); }},
      {"an unknown type", [](CompactFields& f) { f.type = 'z'; }},
      {"an unknown flag", [](CompactFields& f) { f.flags = 0x80; }},
      {"a symbolic link without a target", [](CompactFields& f) { f.type = uint8_t(EntryType::kSymlink), f.size = 0; }},
      {"a byte left over", [](CompactFields& f) { f.raw = {0}; }},
      {"a number longer than ten bytes", [](CompactFields& f) { f.raw = std::vector<unsigned char>(11, 0x80); }},
  };
  ASSERT_TRUE(Walks(CompactIndex(CompactFields()), kCompact));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompactFields fields;
    c.change(fields);
    EXPECT_FALSE(Walks(CompactIndex(fields), kCompact));
  }
  // An item's length beyond any item's, and one cut short.
  std::vector<unsigned char> bytes = format::EncodeIndexHead({}, 1);
  ByteWriter(bytes).Var(uint64_t(1) << 40);
  bytes.resize(bytes.size() + 64, 0);
  EXPECT_FALSE(Walks(bytes, kCompact));
  bytes = CompactIndex(CompactFields());
  bytes.pop_back();
  EXPECT_FALSE(Walks(bytes, kCompact));
}

TEST(IndexWalkTest, RefusesMalformedIndexes) {
  const Index small = MakeIndex(5, true);
  const std::vector<unsigned char> good = small.Encode();
  const size_t firstItem = 16 + small.groups.size() * 61;
  const size_t tailAt = good.size() - format::EncodeIndexTail(small.leftOut).size();
  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> damage;
  };
  const Case cases[] = {
      {"more groups than the bytes could hold", [](std::vector<unsigned char>& b) { Store64(b.data(), b.size()); }},
      {"more items than the bytes could hold", [](std::vector<unsigned char>& b) { Store64(b.data() + 8, b.size()); }},
      {"one item more than there are", [](std::vector<unsigned char>& b) { Store64(b.data() + 8, 6); }},
      {"one item fewer than there are", [](std::vector<unsigned char>& b) { Store64(b.data() + 8, 4); }},
      {"an item longer than what is left",
       [&](std::vector<unsigned char>& b) { Store16(b.data() + firstItem + 16, 0xFFFF); }},
      {"an item with an empty name",
       [&](std::vector<unsigned char>& b) { Store16(b.data() + firstItem + 18 + 50, 0); }},
      {"an item of an unknown type", [&](std::vector<unsigned char>& b) { b[firstItem + 18 + 8] = 'z'; }},
      {"more left out than the bytes could hold",
       [&](std::vector<unsigned char>& b) { Store64(b.data() + tailAt, b.size()); }},
      {"a name left out that runs past the end",
       [&](std::vector<unsigned char>& b) { Store16(b.data() + tailAt + 8, 0x7FFF); }},
      {"a byte after the end", [](std::vector<unsigned char>& b) { b.push_back(0); }},
      {"a tail too short for its count", [&](std::vector<unsigned char>& b) { b.resize(tailAt + 4); }},
  };
  ASSERT_TRUE(Walks(good));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bytes = good;
    c.damage(bytes);
    Index decoded;
    EXPECT_FALSE(Walks(bytes));
    EXPECT_FALSE(Index::Decode(bytes.data(), bytes.size(), &decoded));
  }
}

TEST(IndexWalkTest, AReadThatFailsEndsTheWalkAsAFailure) {
  const std::vector<unsigned char> bytes = MakeIndex(3000, true).Encode();
  Source source(bytes);
  source.failFrom = bytes.size() / 2;
  IndexWalk walk(source);
  std::vector<format::IndexGroup> groups;
  uint64_t count = 0;
  ASSERT_TRUE(walk.Head(&groups, &count));
  IndexItem item;
  size_t n = 0;
  while (walk.Next(&item)) ++n;
  EXPECT_TRUE(walk.failed());
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, count);
  std::vector<std::pair<std::string, std::string>> tail;
  EXPECT_FALSE(walk.Tail(&tail));
  Index head;
  Source again(bytes);
  again.failFrom = bytes.size() / 2;
  EXPECT_FALSE(format::WalkIndex(again, &head, [](const IndexItem&, uint64_t) {}));
}

// A walk goes on from any restart where an earlier walk met it, as a
// reader that holds groups against the index does group by group; the
// head read without the groups leaves the walk at the first item.
TEST(IndexWalkTest, GoesOnFromAnyRestartAsTheWholeWalkDid) {
  for (const format::IndexForm form : {kPlain, kCompact}) {
    SCOPED_TRACE(form.compact ? "compact" : "plain");
    const Index want = MakeIndex(3 * format::kRestartItems + 100, true);
    Source source(want.Encode(form));
    IndexWalk whole(source, form);
    uint64_t groups = 0, count = 0;
    ASSERT_TRUE(whole.HeadCounts(&groups, &count));
    EXPECT_EQ(groups, want.groups.size());
    EXPECT_EQ(count, want.items.size());
    std::vector<std::pair<uint64_t, uint64_t>> restarts;  // where, which
    IndexItem item;
    uint64_t at = 0;
    for (uint64_t n = 0; whole.Next(&item, &at); ++n) {
      ASSERT_LT(n, want.items.size());
      ExpectSameItem(item, want.items[n]);
      if (n % format::kRestartItems == 0) restarts.push_back({at, n});
    }
    ASSERT_EQ(restarts.size(), 4u);
    IndexWalk walk(source, form);
    ASSERT_TRUE(walk.HeadCounts(&groups, &count));
    for (size_t r = restarts.size(); r-- > 0;) {
      walk.Seek(restarts[r].first, restarts[r].second);
      EXPECT_EQ(walk.nextNumber(), restarts[r].second);
      for (uint64_t n = restarts[r].second; n < restarts[r].second + 50 && n < count; ++n) {
        ASSERT_TRUE(walk.Next(&item));
        ExpectSameItem(item, want.items[n]);
      }
    }
    // From the last restart to the end, then the tail.
    walk.Seek(restarts.back().first, restarts.back().second);
    size_t left = 0;
    while (walk.Next(&item)) ++left;
    EXPECT_EQ(left, count - restarts.back().second);
    std::vector<std::pair<std::string, std::string>> tail;
    EXPECT_TRUE(walk.Tail(&tail));
    EXPECT_EQ(tail, want.leftOut);
  }
}

// The set of items verified or named agrees with a tree of them, whatever
// order they come in and however often they repeat.
TEST(ItemSetTest, AgreesWithATreeOfEveryItemWhateverTheOrder) {
  struct Case {
    const char* what;
    std::function<std::vector<std::pair<uint64_t, uint64_t>>()> order;
  };
  const size_t n = 30000;
  const Case cases[] = {
      {"archive order", [&] {
         std::vector<std::pair<uint64_t, uint64_t>> v;
         for (uint64_t i = 0; i < n; ++i) v.push_back({i, 0});
         return v;
       }},
      {"backwards, with parts", [&] {
         std::vector<std::pair<uint64_t, uint64_t>> v;
         for (uint64_t i = n; i-- > 0;) v.push_back({i / 3, (i % 3) * format::kPartBytes});
         return v;
       }},
      {"groups finished out of turn by four workers", [&] {
         std::vector<std::pair<uint64_t, uint64_t>> v;
         for (uint64_t k = 0; k < 1000; ++k) {
           for (uint64_t w = 4; w-- > 0;) {
             for (uint64_t i = 0; i < 8; ++i) v.push_back({(k * 4 + w) * 8 + i, 0});
           }
         }
         return v;
       }},
      {"at random, each item often repeated", [&] {
         std::mt19937_64 random(7);
         std::vector<std::pair<uint64_t, uint64_t>> v;
         for (size_t i = 0; i < n; ++i) v.push_back({random() % (n / 3), random() % 2});
         return v;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ItemSet set;
    std::set<std::pair<uint64_t, uint64_t>> tree;
    size_t wrong = 0;
    for (const auto& k : c.order()) {
      if (set.Contains(k.first, k.second) != (tree.count(k) != 0)) ++wrong;
      if (set.Insert(k.first, k.second) != tree.insert(k).second) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(set.size(), tree.size());
    for (const auto& k : tree) {
      if (!set.Contains(k.first, k.second) || set.Insert(k.first, k.second)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_FALSE(set.Contains(UINT64_MAX, 0));
  }
}

}  // namespace
}  // namespace qcpack_cli
