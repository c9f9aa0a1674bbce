// Entries put in walk order through the scratch file: every item given
// back once, by entry, in the order they came among equals, and the
// file read back in runs, not a read for each item.
#include "tools/qcpack/read/entry_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qcpack_cli {
namespace {

format::Item ItemOf(uint64_t entry, size_t nameLength) {
  format::Item item;
  item.entry.index = entry;
  item.entry.type = EntryType::kFile;
  item.entry.mode = 0644;
  item.entry.path = "folder/" + std::to_string(entry) + std::string(nameLength, 'n');
  return item;
}

TEST(EntryOrderTest, GivesEveryItemBackByEntryInTheOrderItCameAmongEquals) {
  struct Case {
    const char* what;
    size_t items;
    size_t memory;  // sorted in memory at a time
  };
  const Case cases[] = {
      {"none", 0, 4096},
      {"all in memory", 3000, 1u << 20},
      {"in many runs", 3000, 4096},
      {"a run an item", 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryOrder order(c.memory);
    std::mt19937_64 random(11);
    for (size_t i = 0; i < c.items; ++i) {
      // Entries out of order, and some twice: `at` says in which order they came.
      order.Add(random() % 3, i, ItemOf(random() % (c.items / 2 + 1), random() % 40));
    }
    const uint64_t readsBefore = ByteSpool::Counts().reads;
    std::vector<format::IndexItem> got;
    std::string failure;
    ASSERT_TRUE(order.ForEach([&](const format::IndexItem& i) { got.push_back(i); }, &failure)) << failure;
    ASSERT_EQ(got.size(), c.items);
    for (size_t i = 1; i < got.size(); ++i) {
      const Entry &a = got[i - 1].item.entry, &b = got[i].item.entry;
      ASSERT_TRUE(a.index < b.index || (a.index == b.index && got[i - 1].at < got[i].at)) << i;
    }
    for (const format::IndexItem& i : got) {
      EXPECT_EQ(i.item.entry.path.compare(0, 7 + std::to_string(i.item.entry.index).size(),
                                          "folder/" + std::to_string(i.item.entry.index)),
                0);
    }
    // Each run read a window at a time: far fewer reads than items.
    if (c.items >= 1000) {
      EXPECT_LT(ByteSpool::Counts().reads - readsBefore, c.items / 10);
    }
  }
}

// Without a scratch file: all given back while they fit, and past the
// limit nothing at all (the reader walks its items again), never a part.
TEST(EntryOrderTest, HeldInMemoryOnlyGivesAllOrNothing) {
  for (const size_t items : {size_t(0), size_t(1), size_t(500), size_t(5000)}) {
    SCOPED_TRACE(items);
    EntryOrder order(64u << 10, false);
    std::mt19937_64 random(5);
    for (size_t i = 0; i < items; ++i) order.Add(0, i, ItemOf(random() % 1000, 20));
    std::vector<uint64_t> got;
    std::string failure;
    const uint64_t writtenBefore = ByteSpool::Counts().written;
    const bool given = order.ForEach([&](const format::IndexItem& i) { got.push_back(i.item.entry.index); }, &failure);
    EXPECT_EQ(ByteSpool::Counts().written, writtenBefore);
    if (items < 1000) {
      EXPECT_TRUE(given);
      EXPECT_FALSE(order.overflowed());
      EXPECT_EQ(got.size(), items);
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    } else {
      EXPECT_FALSE(given);
      EXPECT_TRUE(order.overflowed());
      EXPECT_TRUE(got.empty());
    }
  }
}

}  // namespace
}  // namespace qcpack_cli
