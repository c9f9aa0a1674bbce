// QCXorChecksum: the value is the XOR of little-endian words however the
// bytes are split, and the wide paths agree with the byte loop.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "records/xor_checksum.h"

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

}  // namespace
