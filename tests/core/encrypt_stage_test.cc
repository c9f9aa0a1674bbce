// The encryption stage and decryption, alone and after compression, with
// the test cipher (XOR and a check byte) and the test codec.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/hosts.h"
#include "support/test_plugins.h"

using namespace qctest;

namespace {

constexpr uint16_t kCipher = 7;
constexpr uint32_t kCapacity = 1000;

TestPlugInConfig CipherConfig(uint32_t capacity = kCapacity) {
  TestPlugInConfig c;
  c.capacity = capacity;
  c.refuseEmptyKey = true;
  return c;
}

class EncryptTest : public ::testing::Test {
 protected:
  EncryptTest() : cipher(kCipher, CipherConfig()), codec(FRAMED_STREAM_ALGORITHM, CodecConfig()) {}

  static TestPlugInConfig CodecConfig() {
    TestPlugInConfig c;
    c.capacity = 900;  // a frame and its header fit one piece
    return c;
  }
  void Init(bool compress) {
    ASSERT_EQ(packer.InitQCStreamPacker(compress ? FRAMED_STREAM_ALGORITHM : 0, kCipher,
                                        QString("key text"), nullptr),
              0);
  }
  // Pieces of the packed output: (header in force, count, data length).
  struct Piece {
    QC_STREAM header;
    uint32_t count;
    size_t length;
    bool ownHeader;  // a header came just before it
  };
  std::vector<Piece> Pieces() const {
    std::vector<Piece> pieces;
    QC_STREAM current;
    for (size_t i = 0; i + 1 < packer.events.size(); ++i) {
      const Event& e = packer.events[i];
      if (e.isHeader) {
        current = e.header;
        continue;
      }
      if (current.streamId == QC_STREAM_ID_CSUM || e.bytes.size() != 4 || packer.events[i + 1].isHeader) {
        continue;
      }
      const Bytes& c = e.bytes;
      pieces.push_back({current, uint32_t(c[0] | c[1] << 8 | c[2] << 16 | uint32_t(c[3]) << 24),
                        packer.events[i + 1].bytes.size(), i > 0 && packer.events[i - 1].isHeader});
      ++i;
    }
    return pieces;
  }
  void ExpectRoundTrip(const std::vector<Bytes>& streams, const std::vector<Event>& record) {
    for (Replay replay : {Replay::kAsPacked, Replay::kCoalesced, Replay::kRandom, Replay::kOneByte}) {
      if (replay == Replay::kOneByte && record.size() > 400) continue;
      SCOPED_TRACE(ReplayName(replay));
      RecordingUnpacker u;
      ReplayInto(&u, record, replay);
      ASSERT_EQ(u.streams.size(), streams.size());
      for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_TRUE(u.streams[i].bytes == streams[i]) << "stream " << i;
        EXPECT_TRUE(u.streams[i].markers.empty()) << "stream " << i;
      }
      EXPECT_EQ(u.MarkerCount(), 0u);
    }
  }

  ScopedTestEnDec cipher;
  ScopedTestCoDec codec;
  RecordingPacker packer;
};

TEST_F(EncryptTest, SetUpFailuresGiveTwo) {
  RecordingPacker p;
  EXPECT_EQ(p.InitQCStreamPacker(0, kCipher, QString(), nullptr), 2);  // no key text
  EXPECT_EQ(p.InitQCStreamPacker(0, kCipher + 1, QString("k"), nullptr), 2);  // none such
  TestPlugInConfig c = CipherConfig();
  c.failAllocate = true;
  cipher.SetConfig(c);
  EXPECT_EQ(p.InitQCStreamPacker(0, kCipher, QString("k"), nullptr), 2);
  c = CipherConfig();
  c.failOpen = true;
  cipher.SetConfig(c);
  EXPECT_EQ(p.InitQCStreamPacker(0, kCipher, QString("k"), nullptr), 2);
  // Compression is tried first.
  EXPECT_EQ(p.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM + 1, kCipher, QString("k"), nullptr), 1);
  cipher.SetConfig(CipherConfig());
  EXPECT_EQ(p.InitQCStreamPacker(0, kCipher, QString("k"), nullptr), 0);
}

TEST_F(EncryptTest, PiecesOfABufferEachWithTheirCount) {
  Init(false);
  EXPECT_EQ(cipher.Counters().lastOpenMode, CODEC_MODE_PACK);
  EXPECT_EQ(cipher.Counters().lastKeyLength, 8u);
  Bytes a = RandomBytes(2500, 1), b = RandomBytes(10, 2);
  PackStream(&packer, MakeHeader("AAAA", a.size()), a, {2500 - 1, 1});
  PackStream(&packer, MakeHeader("BBBB", b.size()), b);
  auto pieces = Pieces();
  // 2499 bytes in one Add: 1000, 1000, 499; the last Add starts a new piece.
  ASSERT_EQ(pieces.size(), 5u);
  const uint32_t plain[] = {1000, 1000, 499, 1, 10};
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].count, plain[i] + 1) << i;  // the test cipher adds a check byte
    EXPECT_EQ(pieces[i].length, pieces[i].count) << i;
    // The last Add's piece follows without a header: the end marking
    // cleared MEDIA_VARIABLE, as no frame was made.
    EXPECT_EQ(pieces[i].ownHeader, i != 3) << i;
    if (pieces[i].ownHeader) {
      EXPECT_EQ(pieces[i].header.streamLength, pieces[i].count + 4u) << i;
    }
    EXPECT_TRUE(pieces[i].header.mediaAttributes & MEDIA_ENCRYPTED) << i;
    EXPECT_EQ(pieces[i].header.encryptionAlgorithm, kCipher) << i;
  }
  ExpectRoundTrip({a, b}, packer.events);
  // The unpacker opens its cipher without a key.
  EXPECT_EQ(cipher.Counters().lastOpenMode, CODEC_MODE_UNPACK);
  EXPECT_EQ(cipher.Counters().lastKeyLength, 0u);
}

TEST_F(EncryptTest, LengthsAndSplitsAloneAndWithCompression) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "encrypted only");
    packer.events.clear();
    Init(compress);
    std::vector<Bytes> streams;
    const size_t lengths[] = {1, 3, 1000, 1001, 2500, 0, 40000};
    uint32_t seed = 20;
    for (size_t n : lengths) {
      Bytes d = seed % 2 ? RandomBytes(n, seed) : TextBytes(n, seed);
      std::vector<size_t> adds;
      if (seed % 3 == 0 && n > 10) adds = {n / 4, n / 3};
      if (seed % 3 == 1 && n > 4096) adds.assign(n / 4096, 4096);
      PackStream(&packer, MakeHeader("SEQN", n), d, adds);
      streams.push_back(d);
      ++seed;
    }
    ExpectRoundTrip(streams, packer.events);
  }
}

TEST_F(EncryptTest, ZeroByteCipherOutputIsACountAlone) {
  TestPlugInConfig c = CipherConfig();
  c.output = TestOutput::kEmpty;
  cipher.SetConfig(c);
  Init(false);
  Bytes a = RandomBytes(5, 1);
  PackStream(&packer, MakeHeader("AAAA", a.size()), a);
  ASSERT_TRUE(packer.events[0].isHeader);
  EXPECT_EQ(packer.events[0].header.streamLength, 4u);
  EXPECT_EQ(packer.events[1].bytes, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(packer.events[2].bytes.size(), 0u);
  RecordingUnpacker u;
  ReplayInto(&u, packer.events, Replay::kCoalesced);
  EXPECT_EQ(cipher.Counters().decodeLengths.back(), 0u);  // decoded at once
  EXPECT_EQ(u.MarkerCount(), 0u);
}

// A buffer the cipher fails on is never stored in the clear: a "CRPT"
// header stands in its place, and the stream is reported damaged there.
TEST_F(EncryptTest, FailedEncryptionFailsClosed) {
  for (uint32_t failing : {1u, 2u}) {
    SCOPED_TRACE("fails on piece " + std::to_string(failing));
    TestPlugInConfig c = CipherConfig();
    c.failEncode = FailOn::Nth(failing);
    ScopedTestEnDec local(kCipher + 1, c);
    RecordingPacker p;
    ASSERT_EQ(p.InitQCStreamPacker(0, kCipher + 1, QString("key"), nullptr), 0);
    Bytes a = TextBytes(2500, 3), b = RandomBytes(100, 4);
    PackStream(&p, MakeHeader("AAAA", a.size()), a);
    PackStream(&p, MakeHeader("BBBB", b.size()), b);
    // No plaintext of the stream anywhere in the output.
    size_t crpt = 0;
    for (const Event& e : p.events) {
      if (e.isHeader && e.header.streamId == QC_STREAM_ID_CRPT) {
        ++crpt;
        EXPECT_EQ(e.header.mediaAttributes, MEDIA_ENCRYPTED);
        EXPECT_EQ(e.header.streamLength, 0u);
      }
      if (!e.isHeader && e.bytes.size() >= 16) {
        EXPECT_EQ(std::search(e.bytes.begin(), e.bytes.end(), a.begin(), a.begin() + 16), e.bytes.end());
      }
    }
    EXPECT_EQ(crpt, 1u);
    RecordingUnpacker u;
    ReplayInto(&u, p.events, Replay::kCoalesced);
    ASSERT_EQ(u.streams.size(), 2u);
    EXPECT_EQ(u.streams[0].header.streamId, MakeHeader("AAAA", 0).streamId);
    ASSERT_EQ(u.streams[0].markers.size(), 1u);
    EXPECT_EQ(u.streams[0].markers[0].mediaAttributes, MEDIA_ENCRYPTED);
    EXPECT_EQ(u.streams[0].bytes.size(), failing == 1 ? 0u : 1000u);
    EXPECT_EQ(u.streams[1].bytes, b);
    EXPECT_TRUE(u.streams[1].markers.empty());
  }
}

class SwitchedThrottle : public QDataThrottle {
 public:
  int IsThrottled() const override { return on; }
  int on = 0;
};

// Before every Encode the cipher is told whether the piece is its stream's
// last: 1 for the last piece of the Add that completes the stream's
// length, 0 for every other; it is reset where each stream begins.
TEST_F(EncryptTest, CipherIsToldEachStreamsFinalPiece) {
  struct Stream {
    size_t length;
    std::vector<size_t> adds;
    enum End { kByLength, kOverfed, kFlushed, kAbandoned } end;
  };
  const std::vector<Stream> streams = {
      {1, {}, Stream::kByLength},
      {1000, {}, Stream::kByLength},
      {2500, {1200, 1}, Stream::kByLength},  // the last Add is one piece
      {2600, {}, Stream::kByLength},         // several pieces from one Add
      {0, {}, Stream::kByLength},            // no piece, no reset
      {2001, {2000, 900}, Stream::kOverfed},  // the second Add is 899 bytes too long
      {3000, {1500}, Stream::kFlushed},
      {3000, {1500}, Stream::kAbandoned},
      {40000, std::vector<size_t>(9, 4096), Stream::kByLength},
  };
  struct Setup {
    const char* name;
    bool compress;
    bool throttled;
  } setups[] = {{"encrypted only", false, false},
                {"compressed", true, false},
                {"compressed, throttled", true, true}};
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    SwitchedThrottle throttle;
    throttle.on = setup.throttled;
    RecordingPacker p;
    ASSERT_EQ(p.InitQCStreamPacker(setup.compress ? FRAMED_STREAM_ALGORITHM : 0, kCipher,
                                   QString("key text"), &throttle),
              0);
    cipher.ResetCounters();
    std::vector<Bytes> restored;
    uint32_t seed = 30;
    for (const Stream& st : streams) {
      Bytes d = seed % 2 ? RandomBytes(st.length + 1000, seed) : TextBytes(st.length + 1000, seed);
      ++seed;
      QC_STREAM h = MakeHeader("FINL", st.length);
      p.Start(&h);
      size_t at = 0;
      for (size_t n : st.adds) {
        p.Add(d.data() + at, n);
        at += n;
      }
      if (st.end == Stream::kByLength) p.Add(d.data() + at, st.length - at);
      if (st.end == Stream::kFlushed) p.FlushStream();
    }
    const TestPlugInCounters counters = cipher.Counters();
    ASSERT_EQ(counters.encodeFinalPiece.size(), counters.encodes);
    ASSERT_EQ(counters.encodeResets.size(), counters.encodes);
    // Streams of non-zero length, each reset once before its pieces.
    EXPECT_EQ(counters.resetStates, streams.size() - 1);
    size_t nonEmpty = 0;
    for (const Stream& st : streams) {
      if (st.length == 0) continue;
      ++nonEmpty;
      SCOPED_TRACE("stream " + std::to_string(nonEmpty) + " of length " + std::to_string(st.length));
      std::vector<long> told;
      for (size_t i = 0; i < counters.encodes; ++i) {
        if (counters.encodeResets[i] == nonEmpty) told.push_back(counters.encodeFinalPiece[i]);
      }
      ASSERT_FALSE(told.empty());
      const bool ends = st.end == Stream::kByLength || st.end == Stream::kOverfed;
      std::vector<long> expected(told.size(), 0);
      if (ends) expected.back() = 1;
      EXPECT_EQ(told, expected);
    }
  }
}

// The option changes nothing in the packed bytes, whether the cipher
// knows it or not.
TEST_F(EncryptTest, FinalPieceOptionLeavesThePackedBytesAlone) {
  std::vector<std::vector<Event>> records;
  for (bool knows : {false, true}) {
    TestPlugInConfig c = CipherConfig();
    c.knowsFinalPiece = knows;
    cipher.SetConfig(c);
    RecordingPacker p;
    ASSERT_EQ(p.InitQCStreamPacker(FRAMED_STREAM_ALGORITHM, kCipher, QString("key"), nullptr), 0);
    Bytes a = TextBytes(5000, 1), b = RandomBytes(1500, 2);
    PackStream(&p, MakeHeader("AAAA", a.size()), a, {2000});
    PackStream(&p, MakeHeader("BBBB", b.size()), b);
    records.push_back(p.events);
  }
  ASSERT_EQ(records[0].size(), records[1].size());
  for (size_t i = 0; i < records[0].size(); ++i) {
    EXPECT_EQ(records[0][i].isHeader, records[1][i].isHeader) << i;
    EXPECT_EQ(records[0][i].bytes, records[1][i].bytes) << i;
    if (records[0][i].isHeader) {
      unsigned char r0[QC_STREAM::kRecordSize], r1[QC_STREAM::kRecordSize];
      records[0][i].header.WriteRecord(r0);
      records[1][i].header.WriteRecord(r1);
      EXPECT_TRUE(std::equal(r0, r0 + sizeof r0, r1)) << i;
    }
  }
}

TEST_F(EncryptTest, DamageIsReportedOnceAndContained) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "encrypted only");
    packer.events.clear();
    Init(compress);
    Bytes a = TextBytes(3000, 5), b = TextBytes(2000, 6), c = RandomBytes(300, 7);
    PackStream(&packer, MakeHeader("AAAA", a.size()), a);
    PackStream(&packer, MakeHeader("BBBB", b.size()), b, {700});
    PackStream(&packer, MakeHeader("CCCC", c.size()), c);
    // Flip every byte of the middle stream's data runs in turn.
    size_t first = 0, last = 0;
    for (size_t i = 0; i < packer.events.size(); ++i) {
      const Event& e = packer.events[i];
      if (e.isHeader && e.header.streamId == MakeHeader("BBBB", 0).streamId && !first) first = i;
      if (e.isHeader && e.header.streamId == MakeHeader("CCCC", 0).streamId) last = i;
    }
    ASSERT_LT(first, last);
    size_t flips = 0;
    for (size_t i = first; i < last; ++i) {
      if (packer.events[i].isHeader) continue;
      for (size_t k = 0; k < packer.events[i].bytes.size(); k += 7) {
        std::vector<Event> damaged = packer.events;
        damaged[i].bytes[k] ^= 0x04;
        RecordingUnpacker u;
        ReplayInto(&u, damaged, Replay::kRandom, uint32_t(k));
        ++flips;
        ASSERT_EQ(u.streams.size(), 3u) << "event " << i << " byte " << k;
        EXPECT_EQ(u.streams[0].bytes, a);
        EXPECT_TRUE(u.streams[0].markers.empty());
        ASSERT_EQ(u.streams[1].markers.size(), 1u) << "event " << i << " byte " << k;
        EXPECT_EQ(u.streams[2].bytes, c);
        EXPECT_TRUE(u.streams[2].markers.empty()) << "event " << i << " byte " << k;
        // What came of the damaged stream is a prefix of it.
        const Bytes& got = u.streams[1].bytes;
        EXPECT_TRUE(got.size() <= b.size() && std::equal(got.begin(), got.end(), b.begin()));
      }
    }
    EXPECT_GT(flips, 100u);
  }
}

}  // namespace
