// The spool that keeps a packer's index bounded in memory: what goes in
// comes out whole and in order, however it was spilled.
#include "tools/qcpack/io/byte_spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qcpack_cli {
namespace {

std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 12345;
  for (auto& b : v) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 24);
  return v;
}

TEST(ByteSpoolTest, GivesBackWhatWasAppendedInOrderWhateverWasSpilled) {
  struct Case {
    size_t limit, total, appendSize, portion;
  };
  const Case cases[] = {
      {1 << 20, 5000, 7, 1024},  // never reaches the file
      {100, 5000, 7, 1024},      // mostly in the file, the tail in memory
      {100, 5000, 100, 64},      // spilled at every append; portions smaller than a spill
      {1, 3, 1, 1},
      {100, 0, 1, 16},           // nothing at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " total " << c.total << " append " << c.appendSize);
    const std::vector<unsigned char> want = Pattern(c.total);
    ByteSpool spool(c.limit);
    for (size_t at = 0; at < want.size(); at += c.appendSize) {
      const size_t n = std::min(c.appendSize, want.size() - at);
      spool.tail().insert(spool.tail().end(), want.begin() + at, want.begin() + at + n);
      ASSERT_TRUE(spool.Spill()) << spool.failure();
      EXPECT_LE(spool.tail().size(), std::max(c.limit, c.appendSize) + c.appendSize);
    }
    EXPECT_EQ(spool.size(), want.size());
    std::vector<unsigned char> got;
    ASSERT_TRUE(spool.ReadAll(c.portion, [&](const unsigned char* p, size_t n) {
      EXPECT_LE(n, c.portion);
      EXPECT_GT(n, 0u);
      got.insert(got.end(), p, p + n);
      return true;
    }));
    EXPECT_EQ(got, want);
  }
}

TEST(ByteSpoolTest, ReadAtGivesAnyRangeAsOftenAsAskedWhereverItIsKept) {
  const std::vector<unsigned char> want = Pattern(1000);
  ByteSpool spool(300);  // 900 bytes in the file, the last 100 in memory
  for (size_t at = 0; at < want.size(); at += 100) {
    spool.tail().insert(spool.tail().end(), want.begin() + at, want.begin() + at + 100);
    ASSERT_TRUE(spool.Spill()) << spool.failure();
  }
  ASSERT_EQ(spool.tail().size(), 100u);
  struct Range {
    uint64_t at, n;
  };
  // In the file, across into memory, in memory, empty at the end, whole; twice over.
  const Range ranges[] = {{0, 10}, {850, 100}, {950, 50}, {1000, 0}, {0, 1000}, {850, 100}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(testing::Message() << "at " << r.at << " n " << r.n);
    std::vector<unsigned char> got(r.n);
    ASSERT_TRUE(spool.ReadAt(r.at, got.data(), got.size())) << spool.failure();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + std::ptrdiff_t(r.at)));
  }
  unsigned char byte = 0;
  EXPECT_FALSE(spool.ReadAt(1000, &byte, 1));  // past the end
  EXPECT_FALSE(spool.ReadAt(999, &byte, 2));
  // Nothing was consumed.
  std::vector<unsigned char> all;
  ASSERT_TRUE(spool.ReadAll(64, [&](const unsigned char* p, size_t n) {
    all.insert(all.end(), p, p + n);
    return true;
  }));
  EXPECT_EQ(all, want);
}

TEST(ByteSpoolTest, AReaderGivesEveryByteInOrderAWindowAtATime) {
  const std::vector<unsigned char> want = Pattern(10000);
  ByteSpool spool(3000);  // most in the file, the tail in memory
  for (size_t at = 0; at < want.size(); at += 1000) {
    spool.tail().insert(spool.tail().end(), want.begin() + at, want.begin() + at + 1000);
    ASSERT_TRUE(spool.Spill()) << spool.failure();
  }
  for (const size_t record : {size_t(1), size_t(61), size_t(999)}) {
    SCOPED_TRACE(testing::Message() << "records of " << record);
    const uint64_t readsBefore = ByteSpool::Counts().reads;
    SpoolReader reader(spool, 0, 4096);
    std::vector<unsigned char> got;
    while (const unsigned char* p = reader.Take(record)) got.insert(got.end(), p, p + record);
    EXPECT_FALSE(reader.failed());
    const size_t whole = want.size() / record * record;
    ASSERT_EQ(got.size(), whole);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    // A read of the file per window, not per record.
    EXPECT_LE(ByteSpool::Counts().reads - readsBefore, want.size() / 4096 + 2);
  }
  // From a place on.
  SpoolReader from(spool, 9990);
  const unsigned char* p = from.Take(10);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::equal(p, p + 10, want.end() - 10));
  EXPECT_TRUE(from.done());
  EXPECT_EQ(from.Take(1), nullptr);
  EXPECT_FALSE(from.failed());
}

TEST(ByteSpoolTest, ASinkThatStopsEndsTheReading) {
  ByteSpool spool(10);
  for (int i = 0; i < 10; ++i) {
    spool.tail().resize(spool.tail().size() + 10, static_cast<unsigned char>(i));
    ASSERT_TRUE(spool.Spill());
  }
  int calls = 0;
  EXPECT_FALSE(spool.ReadAll(10, [&](const unsigned char*, size_t) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

TEST(ByteSpoolTest, ATemporaryDirectoryThatCannotBeUsedIsAFailureWithItsReason) {
  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", "/nonexistent-qcpack-dir", 1);
  ByteSpool spool(4);
  spool.tail().resize(8);
  EXPECT_FALSE(spool.Spill());
  EXPECT_NE(spool.failure().find("temporary file"), std::string::npos) << spool.failure();
  EXPECT_FALSE(spool.ReadAll(4, [](const unsigned char*, size_t) { return true; }));
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qcpack_cli
