/*
 * Packs two streams with uneven Add splits, then replays the recorded events into a fresh unpacker
 * in four kinds of portions; each replay must return both streams' exact bytes and no damage
 * marker.
 */
#include <gtest/gtest.h>

#include "support/hosts.h"

using namespace qctest;

TEST(Smoke, NoCodecRoundTrip) {
  RecordingPacker p;
  ASSERT_EQ(p.InitQCStreamPacker(0, 0, QString(), nullptr), 0);
  Bytes a = RandomBytes(10, 1), b = RandomBytes(100000, 2);
  PackStream(&p, MakeHeader("DATA", a.size()), a, {4, 6});
  PackStream(&p, MakeHeader("MORE", b.size()), b, {333, 4096});
  for (Replay r : {Replay::kAsPacked, Replay::kCoalesced, Replay::kOneByte, Replay::kRandom}) {
    RecordingUnpacker u;
    ReplayInto(&u, p.events, r);
    ASSERT_EQ(u.streams.size(), 2u) << ReplayName(r);
    EXPECT_EQ(u.streams[0].bytes, a);
    EXPECT_EQ(u.streams[1].bytes, b);
    EXPECT_EQ(u.MarkerCount(), 0u);
  }
}
