// Round trips without codecs: whatever the lengths, Add splits and replay
// portions, every stream comes back once, under one header, exact.
#include <gtest/gtest.h>

#include <random>

#include "records/xor_checksum.h"
#include "support/hosts.h"

using namespace qctest;

namespace {

struct Packed {
  QC_STREAM header;
  Bytes data;
};

std::vector<size_t> RandomSplit(size_t n, std::mt19937& rng) {
  std::vector<size_t> adds;
  while (n > 0) {
    size_t k = std::min(n, size_t(1 + rng() % 70000));
    adds.push_back(k);
    n -= k;
  }
  return adds;
}

TEST(RoundTrip, ManyStreamsInRandomSplitsAndPortions) {
  const size_t lengths[] = {0, 1, 3, 4, 5, 65536, 3 << 20, 7, 0, 100000};
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    RecordingPacker packer;
    ASSERT_EQ(packer.InitQCStreamPacker(0, 0, QString(), nullptr), 0);
    std::vector<Packed> streams;
    int n = 0;
    for (size_t length : lengths) {
      char id[5] = {'S', 'T', char('A' + n / 10), char('0' + n % 10), 0};
      ++n;
      Packed p{MakeHeader(id, length, 0, static_cast<uint16_t>(rng() & 3)), RandomBytes(length, rng())};
      PackStream(&packer, p.header, p.data, RandomSplit(length, rng));
      streams.push_back(p);
    }
    for (Replay replay : {Replay::kAsPacked, Replay::kCoalesced, Replay::kRandom}) {
      SCOPED_TRACE(std::string(ReplayName(replay)) + " seed " + std::to_string(seed));
      RecordingUnpacker u;
      ReplayInto(&u, packer.events, replay, seed);
      ASSERT_EQ(u.streams.size(), streams.size());
      EXPECT_EQ(u.MarkerCount(), 0u);
      for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(u.streams[i].header.streamId, streams[i].header.streamId) << i;
        EXPECT_EQ(u.streams[i].header.fsAttributes, streams[i].header.fsAttributes) << i;
        EXPECT_EQ(u.streams[i].header.streamLength, streams[i].data.size()) << i;
        EXPECT_TRUE(u.streams[i].bytes == streams[i].data) << i;
      }
    }
  }
}

TEST(RoundTrip, EmbeddedLengthStreamComesBackWithItsLength) {
  RecordingPacker packer;
  ASSERT_EQ(packer.InitQCStreamPacker(0, 0, QString(), nullptr), 0);
  Bytes body = RandomBytes(5000, 4);
  Bytes data(10);
  QCWriteLengthRecord(body.size(), data.data());
  data.insert(data.end(), body.begin(), body.end());
  PackStream(&packer, MakeHeader("EMBD", data.size(), MEDIA_EMBEDDED_LENGTH), data, {3, 100});
  for (Replay replay : {Replay::kAsPacked, Replay::kCoalesced, Replay::kOneByte}) {
    SCOPED_TRACE(ReplayName(replay));
    RecordingUnpacker u;
    ReplayInto(&u, packer.events, replay);
    // The stream's own header, then the length-carrying one, then the body.
    ASSERT_EQ(u.streams.size(), 2u);
    EXPECT_EQ(u.streams[0].header.streamLength, data.size());
    EXPECT_EQ(u.streams[1].header.streamLength, body.size());
    EXPECT_EQ(u.streams[1].bytes, body);
    EXPECT_EQ(u.MarkerCount(), 0u);
  }
}

// A stream that ends without its checksum stream (flushed, abandoned,
// overfed) must not make the intact stream after it look damaged.
TEST(RoundTrip, StreamsCutShortDoNotDisturbTheNext) {
  enum Cut { kFlushed, kAbandoned, kOverfed, kPresetChecksummed };
  const char* names[] = {"flushed", "abandoned", "overfed", "preset checksummed"};
  for (Cut cut : {kFlushed, kAbandoned, kOverfed, kPresetChecksummed}) {
    SCOPED_TRACE(names[cut]);
    RecordingPacker packer;
    ASSERT_EQ(packer.InitQCStreamPacker(0, 0, QString(), nullptr), 0);
    Bytes a = RandomBytes(1000, 1), b = RandomBytes(777, 2);
    QC_STREAM ha = MakeHeader("CUT0", 1000, cut == kPresetChecksummed ? MEDIA_CHECKSUMMED : 0);
    packer.Start(&ha);
    switch (cut) {
      case kFlushed:
        packer.Add(a.data(), 400);
        packer.FlushStream();
        a.resize(400);
        break;
      case kAbandoned:
        packer.Add(a.data(), 400);
        a.resize(400);
        break;
      case kOverfed:
        // The packer takes the announced 1000 bytes and drops the rest.
        a = RandomBytes(1500, 1);
        packer.Add(a.data(), a.size());
        a.resize(1000);
        break;
      case kPresetChecksummed: {
        packer.Add(a.data(), a.size());
        // A host that marks its stream checksummed brings its own "CSUM".
        QCXorChecksum sum;
        sum.Update(a.data(), a.size());
        Bytes stored = {static_cast<unsigned char>(sum.value), static_cast<unsigned char>(sum.value >> 8),
                        static_cast<unsigned char>(sum.value >> 16),
                        static_cast<unsigned char>(sum.value >> 24)};
        PackStream(&packer, MakeHeader("CSUM", 4), stored);
        break;
      }
    }
    PackStream(&packer, MakeHeader("NEXT", b.size()), b);
    for (Replay replay : {Replay::kAsPacked, Replay::kCoalesced}) {
      RecordingUnpacker u;
      ReplayInto(&u, packer.events, replay);
      ASSERT_EQ(u.streams.size(), 2u) << ReplayName(replay);
      EXPECT_EQ(u.streams[0].bytes, a);
      EXPECT_EQ(u.streams[1].bytes, b);
      EXPECT_EQ(u.MarkerCount(), 0u) << ReplayName(replay);
    }
  }
}

// Any changed byte of a stream's packed data is reported once, after that
// stream, and the streams around it come back exact.
TEST(RoundTrip, EveryFlippedDataByteIsReported) {
  RecordingPacker packer;
  ASSERT_EQ(packer.InitQCStreamPacker(0, 0, QString(), nullptr), 0);
  Bytes a = RandomBytes(300, 1), b = RandomBytes(301, 2), c = RandomBytes(5, 3);
  PackStream(&packer, MakeHeader("AAAA", a.size()), a);
  PackStream(&packer, MakeHeader("BBBB", b.size()), b, {100, 100});
  PackStream(&packer, MakeHeader("CCCC", c.size()), c);
  // The middle stream is events 4 to 9: its header, three runs, its
  // checksum stream's header and stored value.
  std::vector<size_t> runs;
  for (size_t i = 0; i < packer.events.size(); ++i) {
    if (!packer.events[i].isHeader && i > 4 && i < 11) runs.push_back(i);
  }
  ASSERT_EQ(runs.size(), 4u);
  for (size_t run : runs) {
    for (size_t at = 0; at < packer.events[run].bytes.size(); ++at) {
      std::vector<Event> damaged = packer.events;
      damaged[run].bytes[at] ^= 0x20;
      RecordingUnpacker u;
      ReplayInto(&u, damaged, Replay::kCoalesced);
      ASSERT_EQ(u.streams.size(), 3u);
      ASSERT_EQ(u.MarkerCount(), 1u) << "run " << run << " byte " << at;
      ASSERT_EQ(u.streams[1].markers.size(), 1u);
      EXPECT_EQ(u.streams[1].markers[0].mediaAttributes, MEDIA_CHECKSUMMED);
      EXPECT_EQ(u.streams[0].bytes, a);
      EXPECT_EQ(u.streams[2].bytes, c);
    }
  }
}

}  // namespace
