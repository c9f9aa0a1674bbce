// The verification group: one pass over the bytes, two values to compare.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unpack/verify_group.h"

namespace {

// The group's value of its last stream, taken from the one pass over the
// group, equals that stream's checksum on its own, wherever in a word the
// stream began.
TEST(VerifyGroup, KnowsTheLastStreamsOwnValueAtEveryByteOffset) {
  for (size_t before : {0, 1, 2, 3, 4, 5, 6, 7, 1001}) {
    for (size_t length : {1, 2, 3, 4, 5, 9, 64, 333}) {
      SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(length));
      std::vector<unsigned char> a(before), b(length);
      for (size_t i = 0; i < before; ++i) a[i] = static_cast<unsigned char>(i * 37 + 11);
      for (size_t i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(i * 91 + 5);
      QCXorChecksum alone, both;
      alone.Update(b.data(), b.size());
      both.Update(a.data(), a.size());
      both.Update(b.data(), b.size());
      for (uint32_t stored : {alone.value, both.value, alone.value ^ 0x100u}) {
        QCVerifyGroup g;
        g.BeginStream();
        g.Fold(a.data(), a.size());
        g.BeginStream();
        g.Fold(b.data(), b.size());
        EXPECT_EQ(g.CompareAndEnd(stored), stored != (alone.value ^ 0x100u) || stored == both.value);
        EXPECT_FALSE(g.HoldsBytes());
      }
    }
  }
}

}  // namespace
