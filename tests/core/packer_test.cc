// The packer without codecs: what the host receives, in which order.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "records/xor_checksum.h"
#include "support/hosts.h"
#include "support/test_plugins.h"

using namespace qctest;

namespace {

class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(packer.InitQCStreamPacker(0, 0, QString(), nullptr), 0); }

  // The sequence of callbacks as a compact text: H(id,len) or B(len).
  std::string Trace() const {
    std::string s;
    for (const Event& e : packer.events) {
      if (e.isHeader) {
        char id[5] = {};
        for (int i = 0; i < 4; ++i) id[i] = static_cast<char>(e.header.streamId >> (8 * i));
        s += "H(" + std::string(id) + "," + std::to_string(e.header.streamLength) + ")";
      } else {
        s += "B(" + std::to_string(e.bytes.size()) + ")";
      }
    }
    return s;
  }

  RecordingPacker packer;
};

uint32_t ChecksumOf(const Bytes& b) {
  QCXorChecksum c;
  c.Update(b.data(), b.size());
  return c.value;
}

uint32_t Le32(const Bytes& b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }

TEST_F(PackerTest, ThreeBytesGiveHeaderBytesAndChecksumStream) {
  unsigned char data[3] = {0x61, 0x62, 0x63};
  QC_STREAM h = MakeHeader("DATA", 3, 0, 0x0102);
  h.headerChecksum = 0xBEEF;
  packer.Start(&h);
  packer.Add(data, 3);
  EXPECT_EQ(Trace(), "H(DATA,3)B(3)H(CSUM,4)B(4)");
  const QC_STREAM& first = packer.events[0].header;
  EXPECT_EQ(first.mediaAttributes, MEDIA_CHECKSUMMED);
  EXPECT_EQ(first.headerChecksum, 0xBEEF);  // the host's value, unchanged
  EXPECT_EQ(first.fsAttributes, 0x0102);
  EXPECT_EQ(packer.pointers[0], data);  // the host's own bytes, not a copy
  const QC_STREAM& csum = packer.events[2].header;
  EXPECT_EQ(csum.headerChecksum, 0x1E12);
  EXPECT_EQ(csum.mediaAttributes, 0);
  EXPECT_EQ(csum.firstPiece, 0);
  EXPECT_EQ(packer.events[3].bytes, (Bytes{0x61, 0x62, 0x63, 0x00}));
}

TEST_F(PackerTest, SplitAddsGiveOneChecksumAfterTheLast) {
  Bytes data = RandomBytes(10, 3);
  PackStream(&packer, MakeHeader("DATA", 10), data, {4, 6});
  EXPECT_EQ(Trace(), "H(DATA,10)B(4)B(6)H(CSUM,4)B(4)");
  EXPECT_EQ(Le32(packer.events[4].bytes), ChecksumOf(data));
}

TEST_F(PackerTest, ZeroLengthStreamIsOneHeaderAsGiven) {
  QC_STREAM h = MakeHeader("NONE", 0, MEDIA_VARIABLE_END | 0x0100);
  h.headerChecksum = 0x1234;
  packer.Start(&h);
  ASSERT_EQ(Trace(), "H(NONE,0)");
  EXPECT_EQ(packer.events[0].header.mediaAttributes, MEDIA_VARIABLE_END | 0x0100);
  EXPECT_EQ(packer.events[0].header.headerChecksum, 0x1234);
  EXPECT_EQ(packer.events[0].header.firstPiece, 1);
}

TEST_F(PackerTest, EmptyAddDoesNothing) {
  Bytes data = RandomBytes(5, 1);
  QC_STREAM h = MakeHeader("DATA", 5);
  packer.Start(&h);
  packer.Add(data.data(), 0);
  EXPECT_EQ(Trace(), "");
  packer.Add(data.data(), 5);
  EXPECT_EQ(Trace(), "H(DATA,5)B(5)H(CSUM,4)B(4)");
}

TEST_F(PackerTest, StreamsThatAreNotChecksummed) {
  Bytes data = RandomBytes(8, 2);
  PackStream(&packer, MakeHeader("CSUM", 8), data);
  PackStream(&packer, MakeHeader("DATA", 8, MEDIA_CHECKSUMMED), data);
  EXPECT_EQ(Trace(), "H(CSUM,8)B(8)H(DATA,8)B(8)");
  EXPECT_EQ(packer.events[0].header.mediaAttributes, 0);
  EXPECT_EQ(packer.events[2].header.mediaAttributes, MEDIA_CHECKSUMMED);
}

TEST_F(PackerTest, EmbeddedLengthBitGoesOutOnTheFirstHeaderOnly) {
  Bytes data = RandomBytes(20, 2);
  QC_STREAM h = MakeHeader("DATA", 20, MEDIA_EMBEDDED_LENGTH);
  packer.Start(&h);
  packer.FlushStream();  // the header goes out once, with the bit
  packer.FlushStream();  // not a variable stream: nothing more
  ASSERT_EQ(Trace(), "H(DATA,20)");
  EXPECT_EQ(packer.events[0].header.mediaAttributes, MEDIA_EMBEDDED_LENGTH | MEDIA_CHECKSUMMED);
  EXPECT_EQ(packer.events[0].header.firstPiece, 1);
}

TEST_F(PackerTest, FlushEndsTheStreamWithoutChecksum) {
  Bytes data = RandomBytes(10, 5);
  QC_STREAM h = MakeHeader("DATA", 10);
  packer.Start(&h);
  packer.Add(data.data(), 4);
  packer.FlushStream();
  // A closing header marks where the host ended the stream.
  ASSERT_EQ(Trace(), "H(DATA,10)B(4)H(DATA,0)");
  const QC_STREAM& closing = packer.events.back().header;
  EXPECT_EQ(closing.mediaAttributes & (MEDIA_VARIABLE | MEDIA_VARIABLE_END), MEDIA_VARIABLE | MEDIA_VARIABLE_END);
  EXPECT_EQ(closing.firstPiece, 0);
  EXPECT_EQ(packer.OverfedBytes(), 0u);
}

TEST_F(PackerTest, FlushAfterTheEndEmitsNothing) {
  Bytes data = RandomBytes(10, 5);
  PackStream(&packer, MakeHeader("DATA", 10), data);
  packer.FlushStream();
  EXPECT_EQ(Trace(), "H(DATA,10)B(10)H(CSUM,4)B(4)");
}

// A stream of length 0 is whole with its header at Start: a flush adds
// nothing, whatever the packer did before it, so the unpacker restores it
// once.
TEST(PackerFlush, FlushAfterAnEmptyStreamEmitsNothing) {
  struct Case {
    const char* name;
    uint64_t before;      // length of a stream started first (0: none)
    bool beforeIsPacked;  // its bytes are added
  };
  const Case cases[] = {
      {"first stream of the packer", 0, false},
      {"after a stream whose header never went out", 10, false},
      {"after a stream packed whole", 10, true},
  };
  Bytes data = RandomBytes(10, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPacker packer;
    ASSERT_EQ(packer.InitQCStreamPacker(0, 0, QString(), nullptr), 0);
    QC_STREAM before = MakeHeader("BFOR", c.before);
    if (c.before != 0) packer.Start(&before);
    if (c.beforeIsPacked) packer.Add(data.data(), data.size());
    QC_STREAM empty = MakeHeader("NONE", 0);
    packer.Start(&empty);
    packer.FlushStream();
    PackStream(&packer, MakeHeader("NEXT", 2), Bytes{1, 2});
    size_t emptyHeaders = 0;
    for (const Event& e : packer.events) emptyHeaders += e.isHeader && e.header.streamId == empty.streamId;
    EXPECT_EQ(emptyHeaders, 1u);
    RecordingUnpacker u;
    ReplayInto(&u, packer.events, Replay::kAsPacked);
    u.EndOfPackedData();
    ASSERT_EQ(u.streams.size(), c.beforeIsPacked ? 3u : 2u);
    EXPECT_EQ(u.streams[u.streams.size() - 2].header.streamId, empty.streamId);
    EXPECT_EQ(u.streams.back().bytes, (Bytes{1, 2}));
    EXPECT_EQ(u.MarkerCount(), 0u);
  }
}

// Bytes the stream does not expect are dropped and counted; the stream
// ends with its announced length and is checksummed over exactly that.
TEST_F(PackerTest, BytesTheStreamDoesNotExpectAreDroppedAndCounted) {
  struct Case {
    const char* name;
    uint64_t length;
    std::vector<size_t> adds;
    bool flushAfterFirst;
    const char* trace;
    uint64_t overfed;
  } cases[] = {
      {"one byte over", 4, {5}, false, "H(DATA,4)B(4)H(CSUM,4)B(4)", 1},
      {"the last Add straddles the end", 4, {3, 4}, false, "H(DATA,4)B(3)B(1)H(CSUM,4)B(4)", 3},
      {"a whole buffer after the end", 4, {4, 10}, false, "H(DATA,4)B(4)H(CSUM,4)B(4)", 10},
      {"a stream of length 0", 0, {5, 1}, false, "H(DATA,0)", 6},
      {"after a flush", 10, {4, 6}, true, "H(DATA,10)B(4)H(DATA,0)", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    packer.events.clear();
    Bytes data = RandomBytes(20, 6);
    QC_STREAM h = MakeHeader("DATA", c.length);
    packer.Start(&h);
    size_t at = 0;
    for (size_t i = 0; i < c.adds.size(); ++i) {
      packer.Add(data.data() + at, c.adds[i]);
      at += c.adds[i];
      if (i == 0 && c.flushAfterFirst) packer.FlushStream();
    }
    EXPECT_EQ(Trace(), c.trace);
    EXPECT_EQ(packer.OverfedBytes(), c.overfed);
    if (!c.flushAfterFirst && c.length != 0) {
      EXPECT_EQ(Le32(packer.events.back().bytes),
                ChecksumOf(Bytes(data.begin(), data.begin() + c.length)));
    }
    // The next Start counts afresh, and its stream is whole.
    PackStream(&packer, MakeHeader("NEXT", 2), Bytes{1, 2});
    EXPECT_EQ(packer.OverfedBytes(), 0u);
    EXPECT_EQ(Le32(packer.events.back().bytes), 0x0201u);
  }
}

TEST_F(PackerTest, AddAndFlushBeforeAnyStartAreIgnored) {
  Bytes data = RandomBytes(10, 5);
  packer.Add(data.data(), 10);
  packer.FlushStream();
  packer.Add(data.data(), 3);
  EXPECT_EQ(Trace(), "");
  EXPECT_EQ(packer.OverfedBytes(), 13u);
  PackStream(&packer, MakeHeader("DATA", 10), data);
  EXPECT_EQ(Trace(), "H(DATA,10)B(10)H(CSUM,4)B(4)");
  EXPECT_EQ(packer.OverfedBytes(), 0u);
}

TEST_F(PackerTest, StartAbandonsAnUnfinishedStream) {
  Bytes data = RandomBytes(10, 5);
  QC_STREAM a = MakeHeader("AAAA", 10);
  packer.Start(&a);
  packer.Add(data.data(), 3);
  PackStream(&packer, MakeHeader("BBBB", 2), Bytes{1, 2});
  EXPECT_EQ(Trace(), "H(AAAA,10)B(3)H(BBBB,2)B(2)H(CSUM,4)B(4)");
  EXPECT_EQ(Le32(packer.events.back().bytes), 0x0201u);
}

TEST(PackerInit, UnavailablePlugInsLeaveNoEngine) {
  // The core test build registers no plug-ins at all.
  RecordingPacker packer;
  EXPECT_EQ(packer.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, 0, QString(), nullptr), 1);
  EXPECT_EQ(packer.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, 1, QString("k"), nullptr), 1);
  EXPECT_EQ(packer.InitQCStreamPacker(0, 1, QString("k"), nullptr), 2);
  QC_STREAM h = MakeHeader("DATA", 1);
  packer.Start(&h);  // no engine: ignored, no crash
  unsigned char byte = 0;
  packer.Add(&byte, 1);
  EXPECT_TRUE(packer.events.empty());
  EXPECT_EQ(packer.OverfedBytes(), 0u);
  EXPECT_EQ(packer.InitQCStreamPacker(0, 0, QString(), nullptr), 0);
}

// Overfeeding in every configuration, with the test codec and cipher under
// the built-in numbers: the stream comes back as exactly its announced
// bytes, checksummed, with no marker, and the stream after it is intact.
TEST(PackerOverfeed, EveryConfigurationRestoresTheAnnouncedBytes) {
  TestPlugInConfig plugIns;
  plugIns.capacity = 1000;
  ScopedTestCoDec codec(FRAMED_STREAM_ALGORITHM, plugIns);
  ScopedTestEnDec cipher(1, plugIns);
  ASSERT_TRUE(codec.Registered() && cipher.Registered());
  struct Config {
    const char* name;
    uint16_t compression, encryption;
  } configs[] = {{"none", 0, 0},
                 {"compression", FRAMED_STREAM_ALGORITHM, 0},
                 {"cipher", 0, 1},
                 {"both", FRAMED_STREAM_ALGORITHM, 1}};
  struct Case {
    const char* name;
    uint64_t length;
    std::vector<size_t> adds;
    bool flushAfterFirst = false;  // the stream is what the first Add gave
  } cases[] = {
      {"one byte over", 2500, {2501}},
      {"one byte over in the last of several Adds", 2500, {1200, 1301}},
      {"a whole second buffer", 2500, {2500, 2500}},
      {"a whole second buffer after one frame's worth", 600, {600, 3000}},
      {"length 0", 0, {700}},
      {"a whole buffer after a flush", 2500, {1200, 2500}, true},
  };
  for (const Config& config : configs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(config.name) + ", " + c.name);
      RecordingPacker packer;
      ASSERT_EQ(packer.InitQCStreamPacker(config.compression, config.encryption, QString("key"),
                                          nullptr),
                0);
      size_t total = 0;
      for (size_t n : c.adds) total += n;
      // Runs that the test codec shrinks, then bytes it cannot.
      Bytes data = RandomBytes(total, 3);
      for (size_t i = 0; i < total / 2; ++i) data[i] = static_cast<unsigned char>(i / 40);
      QC_STREAM h = MakeHeader("OVER", c.length);
      packer.Start(&h);
      size_t at = 0;
      for (size_t n : c.adds) {
        packer.Add(data.data() + at, n);
        at += n;
        if (c.flushAfterFirst && at == c.adds[0]) packer.FlushStream();
      }
      const size_t kept = c.flushAfterFirst ? c.adds[0] : c.length;
      EXPECT_EQ(packer.OverfedBytes(), total - kept);
      Bytes next = RandomBytes(1500, 4);
      PackStream(&packer, MakeHeader("NEXT", next.size()), next, {700});
      size_t checksumStreams = 0;
      for (const Event& e : packer.events) {
        checksumStreams += e.isHeader && e.header.streamId == QC_STREAM_ID_CSUM;
      }
      EXPECT_EQ(checksumStreams, c.length == 0 || c.flushAfterFirst ? 1u : 2u);
      const Bytes announced(data.begin(), data.begin() + kept);
      for (Replay replay : {Replay::kAsPacked, Replay::kCoalesced, Replay::kRandom}) {
        SCOPED_TRACE(ReplayName(replay));
        RecordingUnpacker u;
        ReplayInto(&u, packer.events, replay);
        ASSERT_EQ(u.streams.size(), 2u);
        EXPECT_EQ(u.streams[0].header.streamId, h.streamId);
        EXPECT_TRUE(u.streams[0].bytes == announced);
        // An encrypted stream's header names its first piece's length.
        if (config.encryption == 0 && !c.flushAfterFirst) {
          EXPECT_EQ(u.streams[0].header.streamLength, c.length);
        }
        EXPECT_TRUE(u.streams[1].bytes == next);
        EXPECT_EQ(u.MarkerCount(), 0u);
      }
    }
  }
}

// Counts what reaches the host without keeping it.
class CountingPacker : public QCStreamPacker {
 public:
  void PackedHeader(QC_STREAM* h) override { headers.push_back(*h); }
  void PackedBytes(unsigned char*, unsigned long n) override {
    total += n;
    largest = std::max<uint64_t>(largest, n);
  }
  std::vector<QC_STREAM> headers;
  uint64_t total = 0, largest = 0;
};

TEST(PackerLarge, AnAddOfFourGiBOrMoreIsNotTruncated) {
  const uint64_t length = (uint64_t(4) << 30) + 3;
  void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  CountingPacker packer;
  ASSERT_EQ(packer.InitQCStreamPacker(0, 0, QString(), nullptr), 0);
  QC_STREAM h = MakeHeader("HUGE", length);
  packer.Start(&h);
  packer.Add(static_cast<unsigned char*>(map), length);
  munmap(map, length);
  EXPECT_EQ(packer.total, length + 4);  // the stream and its checksum
  EXPECT_LT(packer.largest, uint64_t(1) << 32);
  ASSERT_EQ(packer.headers.size(), 2u);
  EXPECT_EQ(packer.headers[0].streamLength, length);
  EXPECT_EQ(packer.headers[1].streamId, QC_STREAM_ID_CSUM);
}

}  // namespace
