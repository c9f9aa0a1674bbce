// The parts of qcpack mount that need no FUSE: the tree built from index
// items (in any order, names repeated, folders not listed, hard links,
// parts that do not make their file, references to other files' content
// and to what has none of its size), a decoded item's bytes read back
// with its holes, and the cache of decoded groups shared by many threads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/qcpack/mount/archive_tree.h"
#include "tools/qcpack/mount/decoded_group.h"
#include "tools/qcpack/mount/group_cache.h"

namespace qcpack_cli {
namespace mount {
namespace {

format::Item ItemOf(uint64_t index, EntryType type, const std::string& path, uint64_t size = 0,
                    const std::string& target = "") {
  format::Item it;
  it.entry.index = index;
  it.entry.type = type;
  it.entry.mode = type == EntryType::kDirectory ? 0750 : 0640;
  it.entry.mtimeSec = 1000 + int64_t(index);
  it.entry.size = size;
  it.entry.path = path;
  it.entry.target = target;
  it.length = size;
  return it;
}

format::Item PartOf(uint64_t index, const std::string& path, uint64_t size, uint64_t offset) {
  format::Item it = ItemOf(index, EntryType::kFile, path, size);
  it.offset = offset;
  it.length = std::min<uint64_t>(format::kPartBytes, size - offset);
  return it;
}

struct Built {
  ArchiveTree tree{Node()};
  std::vector<std::string> notes;
  std::vector<std::string> refused;
};

void Add(Built& b, uint64_t group, uint64_t at, const format::Item& item) {
  std::string why;
  if (!b.tree.Add(0, group, at, item, &why)) b.refused.push_back(item.entry.path + ": " + why);
}

TEST(MountTree, BuildsTheTreeFromItemsInAnyOrder) {
  Built b;
  const uint64_t big = 9u << 20;  // three parts
  // A large file's later parts come before its first, the folders after
  // what they hold, and "a/b" is never listed.
  Add(b, 3, 0, PartOf(4, "a/b/big", big, 8u << 20));
  Add(b, 2, 0, PartOf(4, "a/b/big", big, 4u << 20));
  Add(b, 1, 0, PartOf(4, "a/b/big", big, 0));
  Add(b, 0, 0, ItemOf(3, EntryType::kFile, "a/b/small", 5));
  Add(b, 0, 80, ItemOf(5, EntryType::kSymlink, "a/link", 0, "b/small"));
  Add(b, 0, 160, ItemOf(6, EntryType::kHardLink, "a/again", 0, "a/b/small"));
  Add(b, 0, 240, ItemOf(7, EntryType::kHardLink, "a/dangling", 0, "a/none"));
  Add(b, 0, 320, ItemOf(1, EntryType::kDirectory, "a"));
  Add(b, 0, 400, ItemOf(8, EntryType::kFile, "../escape", 1));
  Add(b, 0, 480, ItemOf(9, EntryType::kFile, "a/./dot", 1));
  b.tree.Finish(&b.notes);
  EXPECT_EQ(b.refused.size(), 2u);

  const ArchiveTree& t = b.tree;
  const uint32_t a = t.Resolve("a");
  ASSERT_NE(a, ArchiveTree::kNone);
  EXPECT_EQ(t.node(a).mode, uint32_t(S_IFDIR | 0750));
  EXPECT_EQ(t.node(a).mtimeSec, 1001);
  EXPECT_EQ(t.node(a).count, 4u);  // again, b, dangling and link
  EXPECT_EQ(t.node(a).links, 3u);  // its name, ".", and b's ".."
  const uint32_t folder = t.Resolve("a/b");
  ASSERT_NE(folder, ArchiveTree::kNone);
  EXPECT_FALSE(t.node(folder).listed);
  EXPECT_TRUE(S_ISDIR(t.node(folder).mode));

  const uint32_t bigNode = t.Resolve("a/b/big");
  ASSERT_NE(bigNode, ArchiveTree::kNone);
  const Node& file = t.node(bigNode);
  EXPECT_FALSE(file.broken);
  ASSERT_EQ(file.count, 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(t.PiecesOf(file)[k].offset, uint64_t(k) * format::kPartBytes);
    EXPECT_EQ(t.PiecesOf(file)[k].group, k + 1);
  }

  // The hard link is the file's inode, which has two names.
  const uint32_t small = t.Resolve("a/b/small");
  const uint32_t again = t.Resolve("a/again");
  ASSERT_NE(again, ArchiveTree::kNone);
  EXPECT_EQ(t.node(again).inode, small);
  EXPECT_EQ(t.node(small).links, 2u);
  const uint32_t dangling = t.Resolve("a/dangling");
  ASSERT_NE(dangling, ArchiveTree::kNone);
  EXPECT_TRUE(t.node(dangling).broken);
  ASSERT_EQ(b.notes.size(), 1u);
  EXPECT_NE(b.notes[0].find("a/dangling"), std::string::npos);

  EXPECT_EQ(t.Target(t.node(t.Resolve("a/link"))), "b/small");
  EXPECT_EQ(t.PathOf(small), "a/b/small");
  for (const char* name : {"a/again", "a/b", "a/dangling", "a/link"}) {
    EXPECT_EQ(t.Child(a, t.PlaceOf(t.Resolve(name))), t.Resolve(name)) << name;
  }
  EXPECT_EQ(t.Resolve("a/b/nothing"), ArchiveTree::kNone);
  EXPECT_EQ(t.Resolve("a/b/small/below"), ArchiveTree::kNone);
}

TEST(MountTree, OfTwoEntriesOfOneNameTheLaterIsShown) {
  Built b;
  Add(b, 1, 0, ItemOf(9, EntryType::kFile, "x", 3));
  Add(b, 0, 0, ItemOf(2, EntryType::kDirectory, "x"));
  Add(b, 0, 80, ItemOf(3, EntryType::kFile, "x/inside", 1));
  Add(b, 0, 160, ItemOf(4, EntryType::kDirectory, "d"));
  Add(b, 1, 80, ItemOf(1, EntryType::kDirectory, "d"));  // earlier, listed later
  b.tree.Finish(&b.notes);
  const ArchiveTree& t = b.tree;
  EXPECT_EQ(t.node(ArchiveTree::kRoot).count, 2u);
  const uint32_t x = t.Resolve("x");
  ASSERT_NE(x, ArchiveTree::kNone);
  EXPECT_TRUE(S_ISREG(t.node(x).mode));
  EXPECT_EQ(t.node(x).size, 3u);
  EXPECT_EQ(t.node(t.Resolve("d")).mtimeSec, 1004);
}

TEST(MountTree, AKeptFileTakesItsPiecesFromItsBaseUnderTheBasesNumber) {
  // The level's own file is its entry 2; the file it keeps is its entry 3,
  // which the base (archive 1) stores in three parts as its entry 2.
  Built b;
  std::string why;
  Add(b, 0, 0, ItemOf(2, EntryType::kFile, "own", 7));
  const uint64_t big = 9u << 20;
  for (uint64_t at : {8u << 20, 0u, 4u << 20}) {
    format::Item part = PartOf(3, "kept", big, at);
    EXPECT_TRUE(b.tree.Add(1, 5 + at / format::kPartBytes, 16, part, &why, 2)) << why;
  }
  b.tree.Finish(&b.notes);
  EXPECT_TRUE(b.notes.empty());
  const ArchiveTree& t = b.tree;
  const Node& own = t.node(t.Resolve("own"));
  ASSERT_EQ(own.count, 1u);
  EXPECT_EQ(t.PiecesOf(own)[0].archive, 0u);
  EXPECT_EQ(t.PiecesOf(own)[0].held, 2u);
  const Node& kept = t.node(t.Resolve("kept"));
  EXPECT_FALSE(kept.broken);
  EXPECT_EQ(kept.size, big);
  ASSERT_EQ(kept.count, 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    const Piece& p = t.PiecesOf(kept)[k];
    EXPECT_EQ(p.archive, 1u);
    EXPECT_EQ(p.group, 5u + k);
    EXPECT_EQ(p.offset, k * format::kPartBytes);
    EXPECT_EQ(p.held, 2u);
    EXPECT_EQ(p.entry, 3u);
  }
}

TEST(MountTree, PartsThatDoNotMakeTheFileLeaveItUnreadable) {
  for (const std::vector<uint64_t>& offsets : std::vector<std::vector<uint64_t>>{
           {0, 8u << 20},                      // a part missing
           {0, 4u << 20, 4u << 20, 8u << 20},  // one twice
           {4u << 20, 8u << 20},               // no first part
       }) {
    Built b;
    for (uint64_t at : offsets) Add(b, 1 + at / format::kPartBytes, 0, PartOf(1, "f", 9u << 20, at));
    if (offsets[0] != 0) Add(b, 0, 0, ItemOf(1, EntryType::kFile, "f", 9u << 20));
    b.tree.Finish(&b.notes);
    const uint32_t f = b.tree.Resolve("f");
    ASSERT_NE(f, ArchiveTree::kNone);
    EXPECT_TRUE(b.tree.node(f).broken) << offsets.size() << " parts from " << offsets[0];
    EXPECT_EQ(b.notes.size(), 1u);
  }
}

format::Item ReferenceOf(uint64_t index, const std::string& path, uint64_t size, uint64_t sameAs) {
  format::Item it = ItemOf(index, EntryType::kFile, path, size);
  it.length = 0;
  it.entry.sameAs = sameAs;
  return it;
}

TEST(MountTree, AReferenceReadsTheBytesOfTheFileItNames) {
  Built b;
  const uint64_t big = 9u << 20;
  Add(b, 0, 0, ItemOf(1, EntryType::kFile, "f", 5));
  for (uint64_t at = 0; at < big; at += format::kPartBytes) {
    Add(b, 1 + at / format::kPartBytes, 0, PartOf(2, "big", big, at));
  }
  Add(b, 0, 80, ReferenceOf(3, "copy", 5, 1));       // in the file's group
  Add(b, 4, 0, ReferenceOf(4, "d/copy", 5, 1));      // in another
  Add(b, 4, 80, ReferenceOf(5, "big-copy", big, 2));  // of a file of parts
  Add(b, 4, 160, ItemOf(6, EntryType::kHardLink, "link", 0, "d/copy"));
  b.tree.Finish(&b.notes);
  EXPECT_TRUE(b.notes.empty()) << b.notes[0];
  const ArchiveTree& t = b.tree;
  for (const auto& c : std::vector<std::pair<const char*, const char*>>{
           {"copy", "f"}, {"d/copy", "f"}, {"big-copy", "big"}, {"link", "f"}}) {
    const Node& n = t.node(t.node(t.Resolve(c.first)).inode);
    EXPECT_FALSE(n.broken) << c.first;
    EXPECT_EQ(n.content, t.Resolve(c.second)) << c.first;
    EXPECT_EQ(n.size, t.node(t.Resolve(c.second)).size) << c.first;
    // Its own item is its one piece: where it is verified.
    ASSERT_EQ(n.count, 1u) << c.first;
    EXPECT_EQ(t.PiecesOf(n)[0].range, 0u) << c.first;
  }
  EXPECT_EQ(t.node(t.Resolve("d/copy")).mtimeSec, 1004);  // its own metadata
  EXPECT_EQ(t.PiecesOf(t.node(t.Resolve("d/copy")))[0].group, 4u);
  EXPECT_EQ(t.node(t.Resolve("f")).content, ArchiveTree::kNone);
}

TEST(MountTree, AKeptCopyReadsItsBasesFileThatTheLevelDoesNotKeepUnderNoName) {
  // The level keeps "copy" (its entry 4), which its base (archive 1) stores
  // as a copy of its entry 1, "orig" in three parts, that the level stores
  // anew as its own entry 2.
  Built b;
  std::string why;
  const uint64_t big = 9u << 20;
  Add(b, 0, 0, ItemOf(2, EntryType::kFile, "orig", 5));
  const uint64_t hidden = b.tree.UnnamedEntry();
  format::Item copy = ReferenceOf(4, "copy", big, hidden);
  EXPECT_TRUE(b.tree.Add(1, 3, 0, copy, &why, 7)) << why;
  for (uint64_t at : {4u << 20, 0u, 8u << 20}) {
    format::Item part = PartOf(hidden, "orig", big, at);
    EXPECT_TRUE(b.tree.AddUnnamed(1, at / format::kPartBytes, 16, part, &why, 1)) << why;
  }
  b.tree.Finish(&b.notes);
  EXPECT_TRUE(b.notes.empty()) << b.notes[0];
  const ArchiveTree& t = b.tree;
  const Node& c = t.node(t.Resolve("copy"));
  EXPECT_FALSE(c.broken);
  ASSERT_NE(c.content, ArchiveTree::kNone);
  const Node& file = t.node(c.content);
  EXPECT_TRUE(file.unnamed);
  ASSERT_EQ(file.count, 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(t.PiecesOf(file)[k].archive, 1u);
    EXPECT_EQ(t.PiecesOf(file)[k].held, 1u);
  }
  // Shown: the level's own "orig" and the copy, nothing of the base's file.
  EXPECT_EQ(t.node(ArchiveTree::kRoot).count, 2u);
  EXPECT_EQ(t.node(t.Resolve("orig")).size, 5u);
  // A copy whose file its base does not list cannot be read, and says so.
  Built lost;
  EXPECT_TRUE(lost.tree.Add(1, 3, 0, ReferenceOf(4, "copy", 5, lost.tree.UnnamedEntry()), &why, 7));
  lost.tree.Finish(&lost.notes);
  EXPECT_TRUE(lost.tree.node(lost.tree.Resolve("copy")).broken);
  ASSERT_EQ(lost.notes.size(), 1u);
  EXPECT_NE(lost.notes[0].find("does not list"), std::string::npos) << lost.notes[0];
}

TEST(MountTree, AReferenceToWhatIsNoFileOfItsSizeIsUnreadable) {
  struct Case {
    const char* what;
    std::vector<format::Item> items;  // the reference is "r", entry 9
  };
  const std::vector<Case> cases = {
      {"an entry not listed", {ReferenceOf(9, "r", 5, 7)}},
      {"a later entry", {ReferenceOf(9, "r", 5, 10), ItemOf(10, EntryType::kFile, "f", 5)}},
      {"itself", {ReferenceOf(9, "r", 5, 9)}},
      {"a directory", {ItemOf(1, EntryType::kDirectory, "f"), ReferenceOf(9, "r", 5, 1)}},
      {"a symbolic link", {ItemOf(1, EntryType::kSymlink, "f", 0, "r"), ReferenceOf(9, "r", 5, 1)}},
      {"a file of another size", {ItemOf(1, EntryType::kFile, "f", 6), ReferenceOf(9, "r", 5, 1)}},
      {"another reference",
       {ItemOf(1, EntryType::kFile, "f", 5), ReferenceOf(2, "g", 5, 1), ReferenceOf(9, "r", 5, 2)}},
      {"a file whose parts do not make it",
       {PartOf(1, "f", 9u << 20, 0), PartOf(1, "f", 9u << 20, 8u << 20), ReferenceOf(9, "r", 9u << 20, 1)}},
      {"a file left out", {ItemOf(1, EntryType::kFile, "../f", 5), ReferenceOf(9, "r", 5, 1)}},
      {"a file, with a part of its own", {ItemOf(1, EntryType::kFile, "f", 9u << 20),
                                          ReferenceOf(9, "r", 9u << 20, 1), PartOf(9, "r", 9u << 20, 4u << 20)}},
  };
  for (const Case& c : cases) {
    Built b;
    for (size_t k = 0; k < c.items.size(); ++k) Add(b, k, 0, c.items[k]);
    b.tree.Finish(&b.notes);
    const uint32_t r = b.tree.Resolve("r");
    ASSERT_NE(r, ArchiveTree::kNone) << c.what;
    EXPECT_TRUE(b.tree.node(r).broken) << c.what;
    EXPECT_EQ(b.tree.node(r).content, ArchiveTree::kNone) << c.what;
    bool named = false;
    for (const std::string& note : b.notes) named = named || note.find("'r'") != std::string::npos;
    EXPECT_TRUE(named) << c.what;
  }
}

TEST(MountDecodedGroup, CopiesAnItemsRangeWithItsHoles) {
  DecodedGroup g;
  g.bytes = {'x', 'x', 'a', 'b', 'c', 'd', 'e'};  // another item's two bytes, then this one's
  DecodedItem item;
  item.range = 20;
  item.bytesAt = 2;
  item.stored = 5;
  item.mapped = true;
  item.extents = {{3, 2}, {10, 3}};  // "ab" at 3, "cde" at 10
  g.items.push_back(item);
  const std::string want = std::string("\0\0\0ab\0\0\0\0\0cde\0\0\0\0\0\0\0", 20);
  for (uint64_t from = 0; from < 20; ++from) {
    for (size_t n : {size_t(1), size_t(4), size_t(30)}) {
      std::vector<unsigned char> out(n, 0xEE);
      const size_t k = g.Copy(g.items[0], from, out.data(), n);
      ASSERT_EQ(k, std::min<size_t>(n, 20 - from));
      EXPECT_EQ(std::string(out.begin(), out.begin() + std::ptrdiff_t(k)), want.substr(from, k))
          << "from " << from << ", " << n;
    }
  }
  // Past where a short item's file ended, zeros.
  g.items[0].readEnd = 3;
  std::vector<unsigned char> out(20);
  g.Copy(g.items[0], 0, out.data(), 20);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("\0\0\0ab\0\0\0\0\0c\0\0\0\0\0\0\0\0\0", 20));
}

TEST(MountGroupCache, DecodesAGroupOnceForManyReaders) {
  std::atomic<int> decodes{0};
  GroupCache cache(
      64u << 20,
      [&](const GroupKey&, DecodedGroup* out, std::string*) {
        ++decodes;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        out->bytes.assign(1000, 7);
        return true;
      },
      [](const GroupKey&, const std::string&) {});
  std::vector<std::thread> readers;
  std::atomic<int> got{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      if (cache.Get(GroupKey(0, 5)) != nullptr) ++got;
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(decodes.load(), 1);
  EXPECT_EQ(got.load(), 8);
}

TEST(MountGroupCache, HoldsNoMoreThanItsBoundAndRemembersDamage) {
  int decodes = 0;
  std::vector<std::string> said;
  const size_t group = 1u << 20;
  GroupCache cache(
      3 * group + group / 2,
      [&](const GroupKey& key, DecodedGroup* out, std::string* why) {
        ++decodes;
        if (key.second == 99) {
          *why = "checksum mismatch";
          return false;
        }
        out->bytes.assign(group, uint8_t(key.second));
        return true;
      },
      [&](const GroupKey& key, const std::string& why) { said.push_back(std::to_string(key.second) + ": " + why); });
  for (uint64_t g = 0; g < 10; ++g) {
    std::shared_ptr<const DecodedGroup> held = cache.Get(GroupKey(0, g));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->bytes[0], uint8_t(g));
    EXPECT_LE(cache.held(), 3 * group + group / 2);
  }
  EXPECT_EQ(decodes, 10);
  EXPECT_EQ(cache.Peek(GroupKey(0, 0)), nullptr);  // gone, and not decoded again for a look
  EXPECT_NE(cache.Peek(GroupKey(0, 8)), nullptr);
  cache.Get(GroupKey(0, 9));  // the most recent are held
  cache.Get(GroupKey(0, 7));
  EXPECT_EQ(decodes, 10);
  cache.Get(GroupKey(0, 0));  // the oldest went
  EXPECT_EQ(decodes, 11);
  EXPECT_EQ(cache.Get(GroupKey(0, 99)), nullptr);
  EXPECT_EQ(cache.Get(GroupKey(0, 99)), nullptr);
  EXPECT_EQ(decodes, 12);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "99: checksum mismatch");
}

}  // namespace
}  // namespace mount
}  // namespace qcpack_cli
