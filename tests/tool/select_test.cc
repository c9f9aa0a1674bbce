// One name looked up among the names of an archive: the entries it takes
// (the entry of that name and what is below it, never a name it only
// starts or ends), in whatever order the names come; and a look that
// marks nothing, for names not yet known to be the archive's.
#include "tools/qcpack/base/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qcpack_cli {
namespace {

// Names that share their last part, names that start others, and a folder
// with what is below it.
const std::vector<std::string> kNames = {
    "d1/README", "d2/README", "d3/sub/README", "d3/README.md", "d3", "d3/sub", "a/b", "a/bc",
    "a/b.txt",   "a/b.d",     "a/b.d/in",      "x/README.md",  "x/b", "README.md",
};

std::vector<std::string> TakenOf(const Selection& s, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (s.Taken(n)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SelectTest, ANameTakesItsEntryAndWhatIsBelowItInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> taken;  // sorted
  };
  const Case cases[] = {
      {"d1/README", {"d1/README"}},
      {"d3/sub/README", {"d3/sub/README"}},
      {"d3", {"d3", "d3/README.md", "d3/sub", "d3/sub/README"}},
      {"a/b", {"a/b"}},
      {"a/bc", {"a/bc"}},
      {"a/b.d", {"a/b.d", "a/b.d/in"}},
      {"README.md", {"README.md"}},
      // Not there: a last part alone, a name's start, one below a file.
      {"README", {}},
      {"d1/READ", {}},
      {"b", {}},
      {"a/b.tx", {}},
      {"d3/sub/README/x", {}},
  };
  std::vector<std::string> shuffled = kNames;
  std::mt19937 random(3);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  std::vector<std::string> sorted = kNames;
  std::sort(sorted.begin(), sorted.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<std::string>& names : {kNames, sorted, shuffled}) {
      Selection s;
      s.Want(c.name);
      EXPECT_EQ(TakenOf(s, names), c.taken);
      EXPECT_EQ(s.Unmatched().empty(), !c.taken.empty());
    }
  }
}

TEST(SelectTest, WouldTakeMarksNothing) {
  Selection s;
  s.Want("a/b");
  s.Want("ghost");
  EXPECT_TRUE(s.WouldTake("a/b"));
  EXPECT_TRUE(s.WouldTake("a/b/c"));
  EXPECT_FALSE(s.WouldTake("a/bc"));
  EXPECT_EQ(s.Unmatched(), (std::vector<std::string>{"a/b", "ghost"}));
  EXPECT_TRUE(s.Taken("a/b"));
  EXPECT_EQ(s.Unmatched(), (std::vector<std::string>{"ghost"}));
  // An entry left out is not taken, looked at either way.
  s.Exclude("*.o");
  EXPECT_FALSE(s.WouldTake("a/b/x.o"));
  EXPECT_FALSE(s.Taken("a/b/x.o"));
}

}  // namespace
}  // namespace qcpack_cli
