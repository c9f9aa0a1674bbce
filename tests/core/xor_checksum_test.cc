// QCXorChecksum: the value is the XOR of little-endian words however the
// bytes are split, and the wide paths agree with the byte loop: each path
// called directly, whichever one the processor makes XorWords32 pick.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "records/xor_checksum.h"
#include "records/xor_checksum_paths.h"

namespace {

uint32_t Reference(const std::vector<unsigned char>& b) {
  uint32_t v = 0;
  for (size_t k = 0; k < b.size(); ++k) v ^= uint32_t(b[k]) << (8 * (k % 4));
  return v;
}

TEST(XorChecksum, WorkedExamples) {
  QCXorChecksum c;
  const unsigned char abc[] = {0x61, 0x62, 0x63};
  c.Update(abc, 3);
  EXPECT_EQ(c.value, 0x00636261u);
  EXPECT_EQ(c.pending, 1u);

  const unsigned char five[] = {1, 2, 3, 4, 5};
  QCXorChecksum whole, split;
  whole.Update(five, 5);
  split.Update(five, 3);
  split.Update(five + 3, 2);
  EXPECT_EQ(whole.value, 0x04030204u);
  EXPECT_EQ(split.value, 0x04030204u);
  EXPECT_EQ(split.pending, 3u);
}

TEST(XorChecksum, EmptyUpdateChangesOnlyUsed) {
  QCXorChecksum c;
  const unsigned char b[] = {9, 8};
  c.Update(b, 2);
  QCXorChecksum before = c;
  c.used = 0;
  c.Update(b, 0);
  EXPECT_EQ(c.used, 1);
  EXPECT_EQ(c.value, before.value);
  EXPECT_EQ(c.pending, before.pending);
}

TEST(XorChecksum, AnySplitAndAlignmentGivesTheReferenceValue) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    size_t n = rng() % 3000;
    std::vector<unsigned char> storage(n + 64);
    size_t offset = rng() % 32;  // misaligned starts reach every wide path
    for (auto& c : storage) c = static_cast<unsigned char>(rng());
    std::vector<unsigned char> b(storage.begin() + offset, storage.begin() + offset + n);
    QCXorChecksum c;
    size_t at = 0;
    while (at < n) {
      size_t k = std::min(n - at, size_t(rng() % 700));
      c.Update(storage.data() + offset + at, k);
      at += k;
    }
    ASSERT_EQ(c.value, Reference(b)) << "round " << round << " n " << n;
    ASSERT_EQ(c.pending, n % 4 ? 4 - n % 4 : 0u);
  }
}

// The paths this machine can run, beside the byte loop they must match.
struct Path {
  const char* name;
  uint32_t (*fn)(const unsigned char*, uint64_t);
};
std::vector<Path> RunnablePaths() {
  namespace xp = qcpack::xor_paths;
  std::vector<Path> paths = {{"bytes", xp::ByteLoop}, {"XorWords32", qcpack::XorWords32}};
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  paths.push_back({"portable", xp::Portable});
#endif
  if (xp::HaveSse2Path()) paths.push_back({"sse2", xp::Sse2});
  if (xp::HaveAvx2Path()) paths.push_back({"avx2", xp::Avx2});
  return paths;
}

uint32_t WordReference(const unsigned char* p, size_t n) {
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) v ^= uint32_t(p[k]) << (8 * (k % 4));
  return v;
}

// A buffer that ends exactly where the words end, so a path that reads on
// is caught by the sanitizers, and that starts offset bytes into its
// allocation, so every alignment is met.
struct ExactBuffer {
  ExactBuffer(size_t offset, size_t n) : storage(new unsigned char[offset + n]), data(storage.get() + offset) {}
  std::unique_ptr<unsigned char[]> storage;
  unsigned char* data;
};

TEST(XorChecksumPaths, AgreeOnEveryShortLengthAndAlignment) {
  const std::vector<Path> paths = RunnablePaths();
  RecordProperty("chosen", qcpack::xor_paths::Chosen());
  std::mt19937 rng(11);
  for (size_t n = 0; n <= 300; n += 4) {
    for (size_t offset = 0; offset < 64; ++offset) {
      ExactBuffer b(offset, n);
      for (size_t k = 0; k < offset + n; ++k) b.storage[k] = static_cast<unsigned char>(rng());
      const uint32_t want = WordReference(b.data, n);
      for (const Path& p : paths) {
        ASSERT_EQ(p.fn(b.data, n), want) << p.name << " length " << n << " offset " << offset;
      }
    }
  }
}

TEST(XorChecksumPaths, AgreeOnRandomLengthsAndOffsets) {
  const std::vector<Path> paths = RunnablePaths();
  std::mt19937 rng(12);
  for (int round = 0; round < 2000; ++round) {
    const size_t n = (rng() % 301) & ~size_t(3);
    const size_t offset = rng() % 97;
    ExactBuffer b(offset, n);
    for (size_t k = 0; k < offset + n; ++k) b.storage[k] = static_cast<unsigned char>(rng());
    const uint32_t want = WordReference(b.data, n);
    for (const Path& p : paths) {
      ASSERT_EQ(p.fn(b.data, n), want) << p.name << " round " << round << " length " << n << " offset " << offset;
    }
  }
}

// Long buffers: past every unrolled block size, with lengths just around
// their multiples, and one nonzero word at each position of a long run of
// zeros, which shows a word folded into the wrong lane or dropped.
TEST(XorChecksumPaths, AgreeOnLongBuffers) {
  const std::vector<Path> paths = RunnablePaths();
  std::mt19937 rng(13);
  for (size_t n : {size_t(1) << 20, (size_t(1) << 20) + 4, (size_t(1) << 20) - 4, size_t(128 * 1000 + 124),
                   size_t(64 * 777 + 60), size_t(3 << 20) + 8}) {
    for (size_t offset : {0, 1, 3, 17, 31}) {
      ExactBuffer b(offset, n);
      for (size_t k = 0; k < offset + n; ++k) b.storage[k] = static_cast<unsigned char>(rng());
      const uint32_t want = WordReference(b.data, n);
      for (const Path& p : paths) ASSERT_EQ(p.fn(b.data, n), want) << p.name << " length " << n << " offset " << offset;
    }
  }
  const size_t words = 700;
  for (size_t offset : {0, 5}) {
    ExactBuffer b(offset, words * 4);
    std::fill(b.storage.get(), b.storage.get() + offset + words * 4, 0);
    for (size_t w = 0; w < words; ++w) {
      const uint32_t word = 0x01020304u * uint32_t(w + 1) ^ uint32_t(w) << 24;
      for (int i = 0; i < 4; ++i) b.data[4 * w + i] = static_cast<unsigned char>(word >> (8 * i));
      for (const Path& p : paths) {
        ASSERT_EQ(p.fn(b.data, words * 4), word) << p.name << " word " << w << " offset " << offset;
      }
      std::fill(b.data + 4 * w, b.data + 4 * w + 4, 0);
    }
  }
}

}  // namespace
