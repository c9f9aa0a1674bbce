// The configuration matrix: in every configuration (no codecs, zstd, LZ4,
// each cipher alone and with a codec, a throttle switching between Adds),
// whatever the stream lengths, Add splits and replay portions, every
// stream comes back once, under one header, exact, with no marker.
//
// QCPACK_MATRIX_SEEDS sets how many random stream sequences each
// configuration runs (default 6); a long run sets it to a few hundred.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "integration/round_trip.h"
#include "records/xor_checksum.h"

using namespace qctest;

namespace {

// Lengths around the cipher piece and codec frame (both about 64 KiB), and
// two and a half frames.
std::vector<uint64_t> EdgeLengths() {
  std::vector<uint64_t> lengths = {0, 1, 3, 4, 10, 4096};
  for (uint64_t n = 65503; n <= 65537; ++n) lengths.push_back(n);
  lengths.push_back(131070);
  lengths.push_back(163840);
  return lengths;
}

const Replay kReplays[] = {Replay::kAsPacked, Replay::kCoalesced, Replay::kRandom,
                           Replay::kOneByte};

class Matrix : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    std::string missing = MissingPlugIn(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    scope.reset(new ConfigScope(GetParam()));
  }
  void TearDown() override { scope.reset(); }

  // Packs the cases and replays them every way; one-byte portions only when
  // the packed record is small.
  void CheckAllReplays(const std::vector<StreamCase>& cases, uint32_t seed,
                       uint64_t oneByteLimit = 20000) {
    PackedRecord packed = PackCases(GetParam(), cases, seed);
    ASSERT_EQ(packed.expected.size(), cases.size());
    uint64_t size = 0;
    for (const Event& e : packed.record) size += e.bytes.size();
    std::vector<Event> first;
    for (Replay replay : kReplays) {
      if (replay == Replay::kOneByte && size > oneByteLimit) continue;
      SCOPED_TRACE(std::string("replay ") + ReplayName(replay));
      std::vector<Event> heard;
      std::string problem = RoundTripToEnd(packed, GetParam(), replay, seed, &heard);
      ASSERT_EQ(problem, "");
      // Every split of the same stored sequence is heard the same way.
      if (replay == kReplays[0]) {
        first = std::move(heard);
      } else {
        ASSERT_EQ(CompareTranscripts(heard, first), "") << "against " << ReplayName(kReplays[0]);
      }
    }
  }

  std::unique_ptr<ConfigScope> scope;
};

// Each edge length in each Add split, plain and with an embedded length,
// between two small neighbours that would show any state carried over.
TEST_P(Matrix, EveryEdgeLengthSplitAndPortion) {
  uint32_t seed = 1;
  for (uint64_t length : EdgeLengths()) {
    for (Split split : {Split::kOne, Split::kFixed4K, Split::kRandom}) {
      for (Kind kind : {Kind::kPlain, Kind::kEmbedded}) {
        for (bool text : {false, true}) {
          ++seed;
          StreamCase c;
          c.kind = kind;
          c.length = length;
          c.text = text;
          c.split = split;
          c.seed = seed;
          StreamCase before;
          before.length = 100;
          before.text = true;
          before.seed = seed + 1000000;
          StreamCase after = before;
          after.kind = Kind::kEmbedded;
          after.length = 50;
          std::ostringstream trace;
          trace << GetParam().name << ": " << Describe(c) << ", throttle seed " << seed;
          SCOPED_TRACE(trace.str());
          CheckAllReplays({before, c, after}, seed);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// A stream flushed after some of its bytes comes back with those bytes and
// no marker, and the next stream, of any kind, is untouched.
TEST_P(Matrix, FlushedStreamLeavesTheNextIntact) {
  const uint64_t flushPoints[] = {1, 3, 10, 65535, 65536, 65537, 100000};
  uint32_t seed = 7000;
  for (uint64_t flushAt : flushPoints) {
    for (Split split : {Split::kOne, Split::kRandom}) {
      for (Kind next : {Kind::kPlain, Kind::kEmbedded, Kind::kFlushed}) {
        ++seed;
        StreamCase flushed;
        flushed.kind = Kind::kFlushed;
        flushed.length = 200000;
        flushed.flushAt = flushAt;
        flushed.text = seed % 2 == 0;
        flushed.split = split;
        flushed.seed = seed;
        StreamCase after;
        after.kind = next;
        after.length = 70000;
        after.flushAt = 5;
        after.text = true;
        after.split = split;
        after.seed = seed + 1;
        StreamCase last;
        last.length = 300;
        last.seed = seed + 2;
        std::ostringstream trace;
        trace << GetParam().name << ": " << Describe(flushed) << ", then " << Describe(after)
              << ", throttle seed " << seed;
        SCOPED_TRACE(trace.str());
        CheckAllReplays({flushed, after, last}, seed);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Random sequences of every kind of stream: plain, zero-length, embedded
// lengths, flushed, host streams named "CSUM" (consumed, never returned)
// and streams whose host already set MEDIA_CHECKSUMMED.
TEST_P(Matrix, RandomSequencesOfStreams) {
  const uint64_t seeds = EnvNumber("QCPACK_MATRIX_SEEDS", 6);
  const std::vector<uint64_t> edges = EdgeLengths();
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    std::mt19937 rng(seed * 7919u + 17);
    std::vector<StreamCase> cases;
    const int count = 3 + static_cast<int>(rng() % 6);
    std::ostringstream trace;
    trace << GetParam().name << ", sequence seed " << seed << ":";
    for (int i = 0; i < count; ++i) {
      StreamCase c;
      const uint32_t pick = rng() % 10;
      c.kind = pick < 4   ? Kind::kPlain
               : pick < 6 ? Kind::kEmbedded
               : pick < 7 ? Kind::kFlushed
               : pick < 8 ? Kind::kHostChecksum
               : pick < 9 ? Kind::kPresetChecksummed
                          : Kind::kPlain;
      // A preset-checksummed stream owes its "CSUM" stream: it is never
      // last, where the end of the input reports the one that did not
      // come, and a host "CSUM" stream of random bytes never follows it
      // (PresetChecksummedStreamWithoutItsChecksumStream checks both).
      if (c.kind == Kind::kPresetChecksummed && i == count - 1) c.kind = Kind::kPlain;
      if (c.kind == Kind::kHostChecksum && !cases.empty() &&
          cases.back().kind == Kind::kPresetChecksummed) {
        c.kind = Kind::kPlain;
      }
      c.length = rng() % 2 ? edges[rng() % edges.size()] : rng() % 300;
      if (c.kind == Kind::kFlushed) {
        c.length += 2;
        c.flushAt = 1 + rng() % (c.length - 1);
      }
      c.text = rng() % 2 == 0;
      c.split = static_cast<Split>(rng() % 3);
      c.seed = rng();
      cases.push_back(c);
      trace << "\n  " << i << ": " << Describe(c);
    }
    SCOPED_TRACE(trace.str());
    CheckAllReplays(cases, seed);
    if (HasFatalFailure()) return;
  }
}

// More than 256 frames (the frame number wraps) in one stream.
TEST_P(Matrix, StreamOfMoreThan256Frames) {
  struct Case {
    bool text;
    Split split;
  } cases[] = {{true, Split::kRandom}, {false, Split::kFixed4K}};
  uint32_t seed = 99;
  for (const Case& k : cases) {
    StreamCase big;
    big.length = 17000000;
    big.text = k.text;
    big.split = k.split;
    big.seed = ++seed;
    StreamCase after;
    after.kind = Kind::kEmbedded;
    after.length = 1000;
    after.seed = seed + 1;
    std::ostringstream trace;
    trace << GetParam().name << ": " << Describe(big) << ", throttle seed " << seed;
    SCOPED_TRACE(trace.str());
    PackedRecord packed = PackCases(GetParam(), {big, after}, seed);
    std::vector<Event> asPacked, random;
    ASSERT_EQ(RoundTripToEnd(packed, GetParam(), Replay::kAsPacked, seed, &asPacked), "");
    ASSERT_EQ(RoundTripToEnd(packed, GetParam(), Replay::kRandom, seed, &random), "");
    ASSERT_EQ(CompareTranscripts(random, asPacked), "") << "random portions against as packed";
  }
}

// A stream whose host set MEDIA_CHECKSUMMED but wrote no "CSUM" stream
// after it comes back exact, and so does the next stream: that stream's
// "CSUM" stream vouches for it alone, and neither is marked. The host
// that marks a stream checksummed owes its "CSUM" stream (see
// HostChecksum below): when the input ends first, that is reported.
TEST_P(Matrix, PresetChecksummedStreamWithoutItsChecksumStream) {
  // One piece, and (with a cipher or codec) a stream of pieces.
  struct Shape {
    uint64_t length;
    Split split;
  } shapes[] = {{1000, Split::kOne}, {65507, Split::kFixed4K}};
  StreamCase next;
  next.length = 10;
  next.seed = 42;
  StreamCase preset;
  preset.kind = Kind::kPresetChecksummed;
  preset.seed = 41;
  for (const Shape& shape : shapes) {
    preset.length = shape.length;
    preset.split = shape.split;
    SCOPED_TRACE(Describe(preset) + ", then another stream");
    PackedRecord packed = PackCases(GetParam(), {preset, next}, 1);
    std::vector<Event> first;
    for (Replay replay : kReplays) {
      SCOPED_TRACE(ReplayName(replay));
      RecordingUnpacker u;
      ReplayToEnd(&u, packed.record, replay, 3);
      ASSERT_EQ(u.streams.size(), packed.expected.size());
      EXPECT_EQ(u.streams[0].bytes, packed.expected[0].bytes);
      EXPECT_EQ(u.streams[1].bytes, packed.expected[1].bytes);
      EXPECT_TRUE(u.streams[0].markers.empty());
      EXPECT_TRUE(u.streams[1].markers.empty());
      if (replay == kReplays[0]) first = Transcript(u);
      EXPECT_EQ(CompareTranscripts(Transcript(u), first), "");
    }
  }
  // Last of the stored sequence, the end of the input finds its "CSUM"
  // stream still expected: it comes back exact, then one marker.
  PackedRecord alone = PackCases(GetParam(), {next, preset}, 1);
  for (Replay replay : kReplays) {
    SCOPED_TRACE(std::string("preset stream last, ") + ReplayName(replay));
    RecordingUnpacker u;
    ReplayToEnd(&u, alone.record, replay, 3);
    ASSERT_EQ(u.streams.size(), 2u);
    EXPECT_EQ(u.streams[0].bytes, alone.expected[0].bytes);
    EXPECT_TRUE(u.streams[0].markers.empty());
    EXPECT_EQ(u.streams[1].bytes, alone.expected[1].bytes);
    ASSERT_EQ(u.streams[1].markers.size(), 1u);
    EXPECT_EQ(u.streams[1].markers[0].mediaAttributes, MEDIA_CHECKSUMMED);
  }
}

// The packer writes no "CSUM" stream after a flushed stream, but ends it
// with its closing header: a host stream named "CSUM" right after one is
// then a checksum stream with nothing to vouch for, and neither the
// flushed stream nor the next one is marked.
TEST_P(Matrix, HostChecksumStreamAfterAFlushedStreamTouchesNothingElse) {
  for (uint64_t hostLength : {0, 4}) {
    SCOPED_TRACE("host CSUM of length " + std::to_string(hostLength));
    StreamCase flushed;
    flushed.kind = Kind::kFlushed;
    flushed.length = 2;
    flushed.flushAt = 1;
    flushed.seed = 43;
    StreamCase host;
    host.kind = Kind::kHostChecksum;
    host.length = hostLength;
    host.seed = 44;
    StreamCase next;
    next.length = 10;
    next.seed = 45;
    PackedRecord packed = PackCases(GetParam(), {flushed, host, next}, 1);
    std::vector<Event> first;
    for (Replay replay : kReplays) {
      SCOPED_TRACE(ReplayName(replay));
      RecordingUnpacker u;
      ReplayToEnd(&u, packed.record, replay, 3);
      ASSERT_EQ(u.streams.size(), 2u);
      EXPECT_EQ(u.streams[0].bytes, packed.expected[0].bytes);
      EXPECT_TRUE(u.streams[0].markers.empty());
      EXPECT_EQ(u.streams[1].bytes, packed.expected[2].bytes);
      EXPECT_TRUE(u.streams[1].markers.empty());
      if (replay == kReplays[0]) first = Transcript(u);
      EXPECT_EQ(CompareTranscripts(Transcript(u), first), "");
    }
  }
}

// A flushed stream as the last of a stored sequence, ended by the end of
// the packed input: a clean sequence (its closing header tells it from a
// stream cut short), so it comes back with the bytes that were added and
// no marker, in every split.
TEST_P(Matrix, FlushedStreamAtTheEndOfInput) {
  uint32_t seed = 8000;
  for (uint64_t flushAt : {1, 400, 65536, 70000}) {
    for (Split split : {Split::kOne, Split::kRandom}) {
      ++seed;
      StreamCase before;
      before.length = 300;
      before.text = true;
      before.seed = seed + 1;
      StreamCase flushed;
      flushed.kind = Kind::kFlushed;
      flushed.length = 100000;
      flushed.flushAt = flushAt;
      flushed.text = true;
      flushed.split = split;
      flushed.seed = seed;
      std::ostringstream trace;
      trace << GetParam().name << ": " << Describe(flushed) << ", last";
      SCOPED_TRACE(trace.str());
      PackedRecord packed = PackCases(GetParam(), {before, flushed}, seed);
      std::vector<Event> first;
      for (Replay replay : kReplays) {
        if (replay == Replay::kOneByte && flushAt > 1000) continue;
        SCOPED_TRACE(ReplayName(replay));
        RecordingUnpacker u;
        ReplayToEnd(&u, packed.record, replay, seed);
        ASSERT_EQ(CompareRestored(u, packed.expected, GetParam()), "");
        if (replay == kReplays[0]) first = Transcript(u);
        ASSERT_EQ(CompareTranscripts(Transcript(u), first), "");
      }
    }
  }
}

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Configs, Matrix, ::testing::ValuesIn(AllConfigs()), ConfigName);

// A host that sets MEDIA_CHECKSUMMED itself writes the "CSUM" stream that
// follows: the unpacker compares it with the stream, and a wrong one marks
// the stream (without codecs, where the host knows the packed bytes).
TEST(HostChecksum, HostChecksumStreamIsComparedWithAPresetStream) {
  const Bytes data = RandomBytes(1001, 5);
  QCXorChecksum sum;
  sum.Update(data.data(), data.size());
  for (bool correct : {true, false}) {
    SCOPED_TRACE(correct ? "correct checksum" : "wrong checksum");
    RecordingPacker packer;
    ASSERT_EQ(packer.InitQCStreamPacker(0, 0, QString(), nullptr), 0);
    PackStream(&packer, MakeHeader("HOST", data.size(), MEDIA_CHECKSUMMED), data, {500});
    Bytes stored(4);
    const uint32_t value = correct ? sum.value : sum.value ^ 0x100;
    for (int i = 0; i < 4; ++i) stored[i] = static_cast<unsigned char>(value >> (8 * i));
    PackStream(&packer, MakeHeader("CSUM", 4), stored);
    const Bytes next = TextBytes(77, 6);
    PackStream(&packer, MakeHeader("NEXT", next.size()), next);
    for (Replay replay : kReplays) {
      SCOPED_TRACE(ReplayName(replay));
      RecordingUnpacker u;
      ReplayToEnd(&u, packer.events, replay, 3);
      ASSERT_EQ(u.streams.size(), 2u);
      EXPECT_EQ(u.streams[0].bytes, data);
      EXPECT_EQ(u.streams[0].markers.size(), correct ? 0u : 1u);
      EXPECT_EQ(u.streams[1].bytes, next);
      EXPECT_TRUE(u.streams[1].markers.empty());
    }
  }
}

}  // namespace
