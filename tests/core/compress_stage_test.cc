// The compression stage and its way back: frames, stored and unframed
// forms, the throttle, frame reading and decompression, with a test codec.
#include <gtest/gtest.h>

#include "records/frame_header.h"
#include "support/hosts.h"
#include "support/test_plugins.h"

using namespace qctest;

namespace {

// The codec's buffer size and so the longest compressed frame here; small, so that streams of a
// few thousand bytes span several frames.
constexpr uint32_t kCapacity = 1000;

class Throttle : public QDataThrottle {
 public:
  // Gives the current value of on, so a test can switch throttling between two Adds of one stream.
  int IsThrottled() const override { return on; }
  int on = 0;
};

class CompressTest : public ::testing::Test {
 protected:
  CompressTest() : codec(FRAMED_STREAM_ALGORITHM, Config()) {}

  static TestPlugInConfig Config() {
    TestPlugInConfig c;
    c.capacity = kCapacity;
    return c;
  }
  // Starts again from Config(), so settings of an earlier call do not linger and the capacity
  // stays kCapacity.
  void Use(TestOutput output, uint32_t shrinkBy = 0) {
    TestPlugInConfig c = Config();
    c.output = output;
    c.shrinkBy = shrinkBy;
    codec.SetConfig(c);
  }
  void Init(const QDataThrottle* throttle = nullptr) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(packer.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, 0, QString(), throttle), 0);
  }
  // Data runs of the first stream, grouped per header: frames as they went out.
  struct Frame {
    QC_STREAM header;  // the header in force (the last one emitted)
    QCFrameHeader frame;
    size_t dataLength = 0;
    bool headerBefore = false;
  };
  // Rebuilds the frames from the recorded events: a frame is a data run of 24 bytes starting with
  // F, H, followed by another data run. It stops at the first checksum stream header, which keeps
  // later streams out. Unframed data gives no entry.
  std::vector<Frame> Frames() const {
    std::vector<Frame> frames;
    QC_STREAM current;
    // True from a header until the first frame after it, so frames that share one header are told
    // apart by headerBefore.
    bool fresh = false;
    for (size_t i = 0; i < packer.events.size(); ++i) {
      const Event& e = packer.events[i];
      if (e.isHeader) {
        if (e.header.streamId == QC_STREAM_ID_CSUM) break;
        current = e.header;
        fresh = true;
        continue;
      }
      if (e.bytes.size() == 24 && i + 1 < packer.events.size() && !packer.events[i + 1].isHeader &&
          e.bytes[0] == 'F' && e.bytes[1] == 'H') {
        Frame f;
        f.header = current;
        std::copy(e.bytes.begin(), e.bytes.end(), f.frame.Bytes());
        f.dataLength = packer.events[i + 1].bytes.size();
        f.headerBefore = fresh;
        frames.push_back(f);
        fresh = false;
        // Skips the frame's data run, so its contents are never taken for another frame header.
        ++i;
      }
    }
    return frames;
  }
  // Unpacks the recorded events in three replay modes and expects the same streams from each, with
  // the original length back in the header and no markers. The streams must be given in packing
  // order, empty ones included.
  void ExpectRoundTrip(const std::vector<Bytes>& streams) {
    for (Replay replay : {Replay::kAsPacked, Replay::kCoalesced, Replay::kRandom}) {
      SCOPED_TRACE(ReplayName(replay));
      RecordingUnpacker u;
      ReplayInto(&u, packer.events, replay);
      // Fatal, because the loop below indexes both vectors with the same i.
      ASSERT_EQ(u.streams.size(), streams.size());
      for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_TRUE(u.streams[i].bytes == streams[i]) << "stream " << i;
        EXPECT_EQ(u.streams[i].header.streamLength, streams[i].size()) << "stream " << i;
      }
      EXPECT_EQ(u.MarkerCount(), 0u);
    }
  }

  // Declared before packer, so it is built first and destroyed last.
  ScopedTestCoDec codec;
  RecordingPacker packer;
};

TEST_F(CompressTest, SetUpFailuresGiveOne) {
  struct Case {
    const char* name;
    TestPlugInConfig config;
  } cases[] = {{"allocation fails", {}}, {"not open", {}}, {"no input buffer", {}}};
  cases[0].config.failAllocate = true;
  cases[1].config.failOpen = true;
  cases[2].config.nullInputBuffer = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    codec.SetConfig(c.config);
    RecordingPacker p;
    EXPECT_EQ(p.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, 0, QString(), nullptr), 1);
    // The fixture registers no codec under this number, and set-up gives the same 1 for it in each
    // case.
    EXPECT_EQ(p.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM + 1, 0, QString(), nullptr), 1);
  }
}

TEST_F(CompressTest, ZeroLengthStreamIsItsHeaderAlone) {
  Init();
  QC_STREAM h = MakeHeader("NONE", 0, 0x0001);
  packer.Start(&h);
  // A single event means that neither a data run nor a checksum stream follows the header.
  ASSERT_EQ(packer.events.size(), 1u);
  EXPECT_EQ(packer.events[0].header.mediaAttributes, 0x0001);
  EXPECT_EQ(packer.events[0].header.streamLength, 0u);
  EXPECT_EQ(packer.events[0].header.compressionAlgorithm, 0);
}

TEST_F(CompressTest, SmallStreamThatShrinksIsOneCompressedFrame) {
  Init();
  Bytes data(600, 'a');
  PackStream(&packer, MakeHeader("DATA", data.size(), MEDIA_CONTINUED | 0x0100), data);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  const Frame& f = frames[0];
  EXPECT_EQ(f.frame.FrameNumber(), 1);
  EXPECT_EQ(f.frame.Remaining(), 600u);
  EXPECT_EQ(f.frame.PlainSize(), 600u);
  // The saving must exceed the 24 bytes of the frame header, or framing would make the stream
  // longer.
  EXPECT_LT(f.frame.StoredSize() + 24u, 600u);
  EXPECT_TRUE(f.frame.CheckWordMatches());
  // One Add and no frame before it: the end marking cleared MEDIA_VARIABLE.
  EXPECT_EQ(f.header.mediaAttributes, MEDIA_CONTINUED | 0x0100 | MEDIA_COMPRESSED | MEDIA_CHECKSUMMED);
  // The emitted length counts the frame header and the stored bytes, not the 600 plain bytes.
  EXPECT_EQ(f.header.streamLength, 24u + f.frame.StoredSize());
  EXPECT_EQ(f.header.compressionAlgorithm, FRAMED_STREAM_ALGORITHM);
  // 0x0100 lies outside kAttributeMask (0x007B), so it stays in the stream header but is absent
  // from the frame header.
  EXPECT_EQ(f.frame.StreamAttributes(), MEDIA_CONTINUED);
  ExpectRoundTrip({data});
}

TEST_F(CompressTest, SmallStreamThatBarelyShrinksGoesUnframed) {
  // The break-even case: 524 bytes shrink to 500, and 500 plus the 24-byte frame header is 524
  // again, so compressing gains nothing.
  Use(TestOutput::kShrinkBy, 24);
  Init();
  Bytes data = RandomBytes(500, 1);
  data.resize(524, 0);  // the codec drops 24 trailing zeros and restores them
  PackStream(&packer, MakeHeader("DATA", data.size()), data);
  ASSERT_TRUE(Frames().empty());
  const QC_STREAM& h = packer.events[0].header;
  EXPECT_EQ(h.mediaAttributes, MEDIA_CHECKSUMMED);
  EXPECT_EQ(h.compressionAlgorithm, 0);
  // Without a frame, the header keeps the plain length, and the data run after it is the input
  // unchanged.
  EXPECT_EQ(h.streamLength, data.size());
  EXPECT_EQ(packer.events[1].bytes, data);
  ExpectRoundTrip({data});
}

TEST_F(CompressTest, FramesOfALongerStream) {
  struct Case {
    const char* name;
    TestOutput output;
    uint32_t shrinkBy;
    bool compressed;
  } cases[] = {{"shrinks by one", TestOutput::kShrinkBy, 1, true},
               {"shrinks by 24", TestOutput::kShrinkBy, 24, true},
               {"does not shrink", TestOutput::kSame, 0, false}};
  // A stream sent in several Adds is framed in any case, so the frame header is no extra cost and
  // a saving of one byte is already enough for the compressed form, unlike in the single-Add test
  // above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.output, c.shrinkBy);
    // The packer is shared by the cases; old events would be counted as frames of this one.
    packer.events.clear();
    Init();
    // 2.5 buffers in one Add, then one more Add: frames of 1000, 1000, 500, 300.
    Bytes data(2800, 0);
    PackStream(&packer, MakeHeader("DATA", data.size(), MEDIA_CONTINUED | 0x0100), data, {2500});
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 4u);
    // An Add's last frame is not filled up from the next Add: 2500 gives 1000, 1000, 500, and the
    // remaining 300 bytes make a frame of their own.
    const uint32_t plain[] = {1000, 1000, 500, 300};
    uint64_t remaining = 2800;
    for (size_t i = 0; i < frames.size(); ++i) {
      const QCFrameHeader& f = frames[i].frame;
      EXPECT_EQ(f.PlainSize(), plain[i]) << i;
      EXPECT_EQ(f.StoredSize(), c.compressed ? plain[i] - c.shrinkBy : plain[i]) << i;
      // The remaining length still includes the frame itself: 2800, 1800, 800, 300.
      EXPECT_EQ(f.Remaining(), remaining) << i;
      EXPECT_EQ(f.FrameNumber(), i + 1) << i;
      EXPECT_EQ(f.StreamAttributes(), MEDIA_CONTINUED) << i;
      EXPECT_TRUE(f.CheckWordMatches()) << i;
      EXPECT_TRUE(frames[i].headerBefore) << i;  // variable: a header per frame
      EXPECT_EQ(frames[i].header.streamLength, 24 + f.StoredSize()) << i;
      // The pieces made from the last Add carry the end mark.
      EXPECT_EQ(!!(frames[i].header.mediaAttributes & MEDIA_VARIABLE_END), i == 3) << i;
      EXPECT_EQ(frames[i].header.firstPiece, i == 0 ? 1 : 0) << i;
      remaining -= f.PlainSize();
    }
    ExpectRoundTrip({data});
  }
}

TEST_F(CompressTest, FrameHeadersCarryOnlyTheMaskedBits) {
  Init();
  Bytes data = TextBytes(2500, 9);
  QC_STREAM h = MakeHeader("DATA", data.size(), MEDIA_VARIABLE_END | MEDIA_CONTINUED | 0x0100);
  // Adds of 1 and 2499 bytes give frames of 1, 1000, 1000 and 499.
  PackStream(&packer, h, data, {1});
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 4u);
  for (const Frame& f : frames) {
    EXPECT_EQ(f.frame.StreamAttributes(), MEDIA_CONTINUED);
    // The stream headers keep both bits that the frame headers leave out, the end mark among them
    // because the caller set it from the start.
    EXPECT_EQ(f.header.mediaAttributes & (MEDIA_VARIABLE_END | 0x0100), MEDIA_VARIABLE_END | 0x0100);
  }
}

TEST_F(CompressTest, StreamInOneAddSendsLaterFramesWithoutHeaders) {
  Init();
  Bytes data = TextBytes(3500, 2);
  PackStream(&packer, MakeHeader("DATA", data.size(), MEDIA_EMBEDDED_LENGTH), data);
  size_t headers = 0;
  // Checksum stream headers are left out of the count, so what remains belongs to the data stream.
  for (const Event& e : packer.events) headers += e.isHeader && e.header.streamId != QC_STREAM_ID_CSUM;
  EXPECT_EQ(headers, 1u);
  // 3500 bytes are cut into 1000, 1000, 1000 and 500, all four under that one header.
  EXPECT_EQ(Frames().size(), 4u);
}

TEST_F(CompressTest, EveryFrameNumberAndMoreThan256Frames) {
  TestPlugInConfig c = Config();
  c.capacity = 16;
  codec.SetConfig(c);
  Init();
  Bytes data = TextBytes(16 * 300 + 5, 3);  // 301 frames
  // Adds of 1600 and 3200 bytes fill 100 and 200 frames exactly; the last 5 bytes make frame 301.
  PackStream(&packer, MakeHeader("MANY", data.size()), data, {16 * 100, 16 * 200});
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 301u);
  uint64_t plainTotal = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The frame number is one byte and starts at 1, so frame 255 carries 255, frame 256 carries 0
    // and frame 257 carries 1.
    EXPECT_EQ(frames[i].frame.FrameNumber(), (i + 1) % 256) << i;
    plainTotal += frames[i].frame.PlainSize();
  }
  EXPECT_EQ(plainTotal, data.size());
  ExpectRoundTrip({data});
}

TEST_F(CompressTest, ThrottleSendsStoredFramesWithoutCopying) {
  Throttle throttle;
  throttle.on = 1;
  Init(&throttle);
  Bytes whole = RandomBytes(5000, 4), split = RandomBytes(5000, 5), mixed = TextBytes(9000, 6);
  // A whole stream in one Add with nothing sent yet: one unframed piece.
  PackStream(&packer, MakeHeader("WHOL", whole.size()), whole);
  EXPECT_EQ(packer.events[0].header.compressionAlgorithm, 0);
  // 5000 bytes go out as one run although the codec's buffer holds 1000, so the capacity does not
  // limit throttled data.
  EXPECT_EQ(packer.events[1].bytes.size(), whole.size());
  // Several Adds: one stored frame per Add, whatever its size.
  size_t before = packer.events.size();
  PackStream(&packer, MakeHeader("SPLT", split.size()), split, {3000});
  std::vector<size_t> stored;
  // Starts behind the events of the first stream. The size alone identifies a frame header here,
  // because the data runs are 3000 and 2000 bytes long.
  for (size_t i = before; i + 1 < packer.events.size(); ++i) {
    if (!packer.events[i].isHeader && packer.events[i].bytes.size() == 24) {
      QCFrameHeader f;
      std::copy(packer.events[i].bytes.begin(), packer.events[i].bytes.end(), f.Bytes());
      EXPECT_EQ(f.StoredSize(), f.PlainSize());
      stored.push_back(f.PlainSize());
    }
  }
  EXPECT_EQ(stored, (std::vector<size_t>{3000, 2000}));
  // Switching between Adds.
  QC_STREAM h = MakeHeader("MIXD", mixed.size());
  packer.Start(&h);
  for (size_t at = 0; at < mixed.size(); at += 1500) {
    // Six Adds of 1500 bytes alternate between off and on, so compressed and stored frames mix
    // within one stream. 9000 is a multiple of 1500, so the last Add ends exactly at the buffer's
    // end.
    throttle.on = (at / 1500) % 2;
    packer.Add(mixed.data() + at, 1500);
  }
  ExpectRoundTrip({whole, split, mixed});
}

TEST_F(CompressTest, FailedEncodeIsStored) {
  TestPlugInConfig c = Config();
  c.failEncode = FailOn::Always();
  codec.SetConfig(c);
  Init();
  Bytes data(2500, 'x');
  PackStream(&packer, MakeHeader("DATA", data.size()), data, {1200});
  // A run of equal bytes would normally shrink, so equal sizes show that the plain bytes were sent
  // in place of the failed output.
  for (const Frame& f : Frames()) EXPECT_EQ(f.frame.StoredSize(), f.frame.PlainSize());
  ExpectRoundTrip({data});
}

TEST_F(CompressTest, FlushedVariableStreamEndsWithAnEmptyClosingHeader) {
  Init();
  Bytes a = TextBytes(2500, 7), b = TextBytes(700, 8);
  // Announces 10000 bytes but only 2500 are added, so FlushStream has to end the stream early. No
  // Add was known to be the last, which is why the end mark needs a header of its own.
  QC_STREAM h = MakeHeader("FLSH", 10000);
  packer.Start(&h);
  packer.Add(a.data(), a.size());
  packer.FlushStream();
  // Refers into packer.events, so it must not be used after the next PackStream, which appends
  // there and may move the elements.
  const Event& closing = packer.events.back();
  ASSERT_TRUE(closing.isHeader);
  EXPECT_EQ(closing.header.streamLength, 0u);
  EXPECT_EQ(closing.header.mediaAttributes & (MEDIA_VARIABLE | MEDIA_VARIABLE_END),
            MEDIA_VARIABLE | MEDIA_VARIABLE_END);
  EXPECT_EQ(closing.header.firstPiece, 0);
  PackStream(&packer, MakeHeader("NEXT", b.size()), b, {300});
  RecordingUnpacker u;
  ReplayInto(&u, packer.events, Replay::kCoalesced);
  ASSERT_EQ(u.streams.size(), 2u);
  // The flushed stream yields just the bytes that were added, and the stream after it is not
  // disturbed.
  EXPECT_EQ(u.streams[0].bytes, a);
  EXPECT_EQ(u.streams[1].bytes, b);
  EXPECT_EQ(u.MarkerCount(), 0u);
}

// The codec forgets what it keeps across frames where each stream begins:
// once per stream of non-zero length, before that stream's first Encode,
// also when the stream before was left unfinished.
TEST_F(CompressTest, CodecIsResetWhereEachStreamBegins) {
  Init();
  EXPECT_EQ(codec.Counters().resetStates, 0u);  // set-up begins no stream
  Bytes a = TextBytes(2500, 1), b = TextBytes(1500, 2), c = TextBytes(3000, 3);
  PackStream(&packer, MakeHeader("AAAA", a.size()), a, {1000});  // frames 1000 | 1000, 500
  PackStream(&packer, MakeHeader("NONE", 0), Bytes());           // no stage is told
  QC_STREAM abandoned = MakeHeader("CCCC", c.size());
  packer.Start(&abandoned);
  packer.Add(c.data(), 700);                                     // one frame, then left
  PackStream(&packer, MakeHeader("BBBB", b.size()), b);          // 1000, 500
  const TestPlugInCounters counters = codec.Counters();
  EXPECT_EQ(counters.resetStates, 3u);
  // One entry per Encode call, holding the resets seen by then: three frames of the first stream
  // at 1, the abandoned stream's one frame at 2 and two frames of the last stream at 3. The empty
  // stream adds neither a reset nor an entry.
  EXPECT_EQ(counters.encodeResets, (std::vector<uint32_t>{1, 1, 1, 2, 3, 3}));
  // The stage does not tell a codec which frame is the last.
  for (long v : counters.encodeFinalPiece) EXPECT_EQ(v, -1);
}

TEST_F(CompressTest, StreamsInARowLengthsAndSplits) {
  Init();
  std::vector<Bytes> streams;
  // 999, 1000 and 1001 stand around the buffer size, 0 puts an empty stream between others, and
  // the last length needs many frames.
  const size_t lengths[] = {1, 3, 999, 1000, 1001, 2500, 0, 64 * 1024 + 1};
  uint32_t seed = 10;
  for (size_t n : lengths) {
    // The seed's parity alternates text and random bytes from stream to stream.
    Bytes d = seed % 2 ? RandomBytes(n, seed) : TextBytes(n, seed);
    ++seed;
    std::vector<size_t> adds;
    // Splits longer streams into three uneven Adds, for example 1000 into 333, 201 and 466;
    // lengths up to 4 go without a split.
    if (n > 4) adds = {n / 3, n / 5 + 1};
    PackStream(&packer, MakeHeader("SEQN", n), d, adds);
    streams.push_back(d);
  }
  ExpectRoundTrip(streams);
}

// Decompression failures: each gives one marker, drops the rest of the
// stream, and leaves the next stream intact.
TEST_F(CompressTest, DamageIsReportedAndContained) {
  struct Case {
    const char* name;
    TestOutput output;      // packing and unpacking use the same transform
    uint32_t unpackShrink;  // what Decode appends
    uint32_t unpackCapacity;
    FailOn failDecode;
  } cases[] = {
      {"decode fails", TestOutput::kTransform, 0, kCapacity, FailOn::Nth(2)},
      {"buffer smaller than a frame", TestOutput::kShrinkBy, 1, 100, FailOn::Never()},
      {"decodes to the wrong size", TestOutput::kShrinkBy, 3, kCapacity, FailOn::Never()},
  };
  // Each case packs with a working codec and then changes its configuration before unpacking, so
  // the packed events are sound and the failure arises in decoding. Stream AAAA has frames of 700,
  // 1000 and 300 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlugInConfig config = Config();
    config.output = c.output;
    config.shrinkBy = 1;
    codec.SetConfig(config);
    RecordingPacker p;
    ASSERT_EQ(p.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, 0, QString(), nullptr), 0);
    Bytes a(2000, 0), b(1500, 0);
    PackStream(&p, MakeHeader("AAAA", a.size()), a, {700});
    PackStream(&p, MakeHeader("BBBB", b.size()), b);
    // In the wrong-size case a frame of 700 was stored as 699 and now decodes to 702, which
    // disagrees with its plainSize. In the small-buffer case, 100 bytes cannot hold that frame.
    config.shrinkBy = c.unpackShrink;
    config.capacity = c.unpackCapacity;
    config.failDecode = c.failDecode;
    codec.SetConfig(config);
    // Drops the counts from packing, so the check of opens below sees unpacking alone.
    codec.ResetCounters();
    RecordingUnpacker u;
    ReplayInto(&u, p.events, Replay::kRandom);
    // Nothing wrong is delivered, and the stream gets one marker.
    ASSERT_GE(u.streams.size(), 1u);
    ASSERT_EQ(u.streams[0].markers.size(), 1u);
    EXPECT_EQ(u.streams[0].markers[0].mediaAttributes, MEDIA_COMPRESSED);
    // What was delivered before the failure must be a true, shorter beginning of the stream.
    EXPECT_LT(u.streams[0].bytes.size(), a.size());
    EXPECT_TRUE(std::equal(u.streams[0].bytes.begin(), u.streams[0].bytes.end(), a.begin()));
    EXPECT_EQ(u.streams[0].header.streamId, MakeHeader("AAAA", 0).streamId);
    // In the other two cases the changed configuration spoils the frames of BBBB as well, so the
    // second stream is checked only where a single Decode call fails.
    if (c.failDecode.call != 0) {  // the plug-in itself is sound: the next stream decodes
      ASSERT_EQ(u.streams.size(), 2u);
      EXPECT_EQ(u.streams[1].bytes, b);
      EXPECT_TRUE(u.streams[1].markers.empty());
    }
    // One plug-in serves every stream of the same number.
    EXPECT_EQ(codec.Counters().opens, 1u);
  }
}

}  // namespace
