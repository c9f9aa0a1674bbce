// The unpacker fed hand-made packed input: delivery, holding back,
// embedded lengths, checksum streams and damage markers.
#include <gtest/gtest.h>

#include <random>

#include "support/hosts.h"

using namespace qctest;

namespace {

// Feeds packed input to one recording unpacker per test. The recorder keeps its callbacks twice:
// events in order of arrival, which Trace prints, and streams, which group bytes and damage
// markers under their header.
class UnpackerTest : public ::testing::Test {
 protected:
  void Header(QC_STREAM h) { u.PackedData(&h); }
  void Bytes_(Bytes b) { u.PackedData(b.data(), b.size()); }
  void ChecksumStream(Bytes stored) {
    Header(MakeHeader("CSUM", stored.size()));
    Bytes_(stored);
  }
  // Callbacks as text: H(id,len) for headers, B(n) for bytes.
  std::string Trace() const {
    std::string s;
    for (const Event& e : u.events) {
      if (e.isHeader) {
        std::string id;
        // The identifier's first character is in its low byte. A zero byte prints as '0', so it
        // looks the same as a real '0' character.
        for (int i = 0; i < 4; ++i) {
          char c = static_cast<char>(e.header.streamId >> (8 * i));
          id += c ? c : '0';
        }
        s += "H(" + id + "," + std::to_string(e.header.streamLength) + ")";
      } else {
        s += "B(" + std::to_string(e.bytes.size()) + ")";
      }
    }
    return s;
  }
  // The index counts byte events as well as headers; at() throws on a missing event instead of
  // reading past the end.
  const QC_STREAM& HeaderAt(size_t i) const { return u.events.at(i).header; }

  RecordingUnpacker u;
};

Bytes LengthRecord(uint64_t length) {
  Bytes b(10);
  QCWriteLengthRecord(length, b.data());
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(UnpackerTest, ZeroLengthHeaderIsDeliveredAtOnce) {
  Header(MakeHeader("NONE", 0));
  EXPECT_EQ(Trace(), "H(NONE,0)");
  Bytes_({});  // an empty call gives nothing
  EXPECT_EQ(Trace(), "H(NONE,0)");
}

// A header is held until the first bytes arrive, which lets a stream that proves unreadable go out
// with an identifier-only header instead. The checksum bit is cleared because the checksum stream
// it announces is not delivered.
TEST_F(UnpackerTest, HeaderWaitsForItsBytesAndLosesTheChecksumBit) {
  Header(MakeHeader("DATA", 5, MEDIA_CHECKSUMMED));
  EXPECT_EQ(Trace(), "");
  Bytes_({1, 2, 3});
  Bytes_({4, 5});
  EXPECT_EQ(Trace(), "H(DATA,5)B(3)B(2)");
  EXPECT_EQ(HeaderAt(0).mediaAttributes, 0);
}

struct ChecksumCase {
  const char* name;
  Bytes stored;
  bool split;
  size_t markers;
};

// The bytes 01 02 03 04 | 05 fold to 04 02 03 04, since 01 ^ 05 = 04. The mismatch cases store
// other bytes and must give one marker.
TEST_F(UnpackerTest, ChecksumStreamsAreComparedAndNeverDelivered) {
  const ChecksumCase cases[] = {
      {"match", {0x04, 0x02, 0x03, 0x04}, false, 0},
      {"match split 2+2", {0x04, 0x02, 0x03, 0x04}, true, 0},
      {"mismatch", {0x04, 0x03, 0x02, 0x01}, false, 1},
      {"mismatch split 2+2", {0x04, 0x03, 0x02, 0x01}, true, 1},
  };
  for (const ChecksumCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUnpacker fresh;
    QC_STREAM h = MakeHeader("DATA", 5, MEDIA_CHECKSUMMED);
    fresh.PackedData(&h);
    Bytes data = {1, 2, 3, 4, 5};
    fresh.PackedData(data.data(), data.size());
    QC_STREAM sum = MakeHeader("CSUM", 4);
    fresh.PackedData(&sum);
    Bytes stored = c.stored;
    if (c.split) {
      fresh.PackedData(stored.data(), 2);
      // Half of the stored value allows no verdict yet; the comparison waits for all four bytes.
      EXPECT_EQ(fresh.MarkerCount(), 0u);
      fresh.PackedData(stored.data() + 2, 2);
    } else {
      fresh.PackedData(stored.data(), 4);
    }
    ASSERT_EQ(fresh.streams.size(), 1u);
    ASSERT_EQ(fresh.MarkerCount(), c.markers);
    if (c.markers) {
      EXPECT_EQ(fresh.streams[0].markers[0].mediaAttributes, MEDIA_CHECKSUMMED);
    }
  }
}

// No checksum stream comes between the two, so the one at the end covers both. If the second
// stream began again at a word boundary, the folded bytes would be 02 06 05 00 and not the stored
// value.
TEST_F(UnpackerTest, TwoChecksummedStreamsAreVerifiedTogether) {
  Header(MakeHeader("AAAA", 2, MEDIA_CHECKSUMMED));
  Bytes_({1, 2});
  Header(MakeHeader("BBBB", 3, MEDIA_CHECKSUMMED));
  Bytes_({3, 4, 5});
  // The byte count carries over from one stream to the next: 01 02 | 03 04
  // 05 checksum as the five bytes in one run, 0x04030204.
  ChecksumStream({0x05 ^ 0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(u.MarkerCount(), 0u);
  EXPECT_EQ(u.streams.size(), 2u);
}

// A checksum stream is compared only when checksummed bytes came before it. Otherwise it is
// swallowed without a marker, even though its value matches nothing.
TEST_F(UnpackerTest, ChecksumStreamWithoutChecksummedBytesIsDropped) {
  ChecksumStream({9, 9, 9, 9});
  Header(MakeHeader("DATA", 1));
  Bytes_({7});
  ChecksumStream({1, 2, 3, 4});  // the stream was not checksummed
  EXPECT_EQ(Trace(), "H(DATA,1)B(1)");
}

TEST_F(UnpackerTest, VariableStreamGivesOnlyItsFirstPieceHeader) {
  QC_STREAM first = MakeHeader("DATA", 3, MEDIA_VARIABLE);
  Header(first);
  Bytes_({1, 2, 3});
  QC_STREAM later = MakeHeader("DATA", 2, MEDIA_VARIABLE);
  // Later pieces have firstPiece 0: their bytes go out and their headers do not. The delivered
  // length of 3 is therefore the first piece's own, not the total of 6.
  later.firstPiece = 0;
  Header(later);
  Bytes_({4, 5});
  // The closing piece may still carry data, so its byte must be delivered too.
  later.mediaAttributes |= MEDIA_VARIABLE_END;
  Header(later);
  Bytes_({6});
  EXPECT_EQ(Trace(), "H(DATA,3)B(3)B(2)B(1)");
}

struct EmbeddedCase {
  const char* name;
  uint16_t media;
  bool damagedCheckWord;
  // An empty split means one call with everything; otherwise the portions must add up to the 15
  // bytes of record and body.
  std::vector<size_t> split;  // portions of the data
  const char* trace;
};

// The record says 1000000 though only five bytes follow, which shows that the delivered length is
// read from the record and not counted. A stream that is not variable first gives its own header
// with all 15 bytes as its length. The splits end the record exactly at a call boundary (3 + 7)
// and inside a call (9 + 6).
TEST_F(UnpackerTest, EmbeddedLengthsTakeTheLengthRecord) {
  const EmbeddedCase cases[] = {
      {"variable", MEDIA_VARIABLE, false, {}, "H(DATA,1000000)B(5)"},
      // A record whose check word fails is damage: a header with the
      // stream's identifier only, then the marker, and none of its bytes.
      {"variable, bad check word", MEDIA_VARIABLE, true, {}, "H(DATA,0)H(CRPT,0)"},
      {"not variable", 0, false, {}, "H(DATA,15)H(DATA,1000000)B(5)"},
      {"record in 3 + 7 + 5", MEDIA_VARIABLE, false, {3, 7, 5}, "H(DATA,1000000)B(5)"},
      {"record in 9 + 6", MEDIA_VARIABLE, false, {9, 6}, "H(DATA,1000000)B(5)"},
      {"one byte per call", MEDIA_VARIABLE, false,
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       "H(DATA,1000000)B(1)B(1)B(1)B(1)B(1)"},
  };
  for (const EmbeddedCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUnpacker fresh;
    Bytes data = Concat(LengthRecord(1000000), {1, 2, 3, 4, 5});
    // Byte 9 is the high byte of the record's check word, so the length itself stays intact and
    // only the check fails.
    if (c.damagedCheckWord) data[9] ^= 0x40;
    QC_STREAM h = MakeHeader("DATA", data.size(), c.media | MEDIA_EMBEDDED_LENGTH);
    fresh.PackedData(&h);
    if (c.split.empty()) {
      fresh.PackedData(data.data(), data.size());
    } else {
      size_t at = 0;
      for (size_t n : c.split) {
        fresh.PackedData(data.data() + at, n);
        at += n;
      }
    }
    // Trace reads the fixture's unpacker, so the events are swapped into it. The streams stay in
    // fresh for the next check.
    std::swap(u.events, fresh.events);
    EXPECT_EQ(Trace(), c.trace);
    EXPECT_EQ(fresh.streams.back().bytes, c.damagedCheckWord ? Bytes{} : (Bytes{1, 2, 3, 4, 5}));
  }
}

TEST_F(UnpackerTest, OutOfOrderInputIsIgnored) {
  Bytes_({1, 2, 3});  // before any header
  EXPECT_EQ(Trace(), "");
  // A reset forgets a pending embedded length: the next stream's bytes are
  // its own.
  Header(MakeHeader("DATA", 0, MEDIA_EMBEDDED_LENGTH));
  u.ResetQCStreamUnpacker();
  Header(MakeHeader("NEXT", 3));
  Bytes_({7, 8, 9});
  EXPECT_EQ(Trace(), "H(DATA,0)H(NEXT,3)B(3)");
  u.ResetQCStreamUnpacker();
  // A second reset in a row finds no open stream and must still return normally.
  u.ResetQCStreamUnpacker();
}

// The marker names the step that could not be undone by its attribute bit and its algorithm
// number, so a host can tell which plug-in was needed.
TEST_F(UnpackerTest, StreamWithoutItsPlugInIsReportedAndDropped) {
  struct Case {
    const char* name;
    uint16_t bit;
  } cases[] = {{"compressed", MEDIA_COMPRESSED}, {"encrypted", MEDIA_ENCRYPTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUnpacker fresh;
    QC_STREAM h = MakeHeader("DATA", 6, c.bit | MEDIA_CHECKSUMMED);
    h.compressionAlgorithm = 77;
    h.encryptionAlgorithm = 66;
    fresh.PackedData(&h);
    Bytes junk = {1, 2, 3, 4, 5, 6};
    fresh.PackedData(junk.data(), junk.size());
    QC_STREAM sum = MakeHeader("CSUM", 4);
    fresh.PackedData(&sum);
    // These four bytes are not the checksum of the six before them, which would be 04 04 03 04. No
    // second marker may follow, because the dropped stream is already reported.
    fresh.PackedData(junk.data(), 4);
    QC_STREAM next = MakeHeader("NEXT", 2);
    fresh.PackedData(&next);
    fresh.PackedData(junk.data(), 2);
    ASSERT_EQ(fresh.events.size(), 4u);
    // Nothing of the stream went out: a header with only its identifier.
    QC_STREAM idOnly;
    // Comparing whole records shows any length, attribute or algorithm number that leaked into the
    // identifier-only header.
    idOnly.streamId = h.streamId;
    unsigned char a[22], b[22];
    idOnly.WriteRecord(a);
    fresh.events[0].header.WriteRecord(b);
    EXPECT_TRUE(std::equal(a, a + 22, b));
    const QC_STREAM& marker = fresh.events[1].header;
    EXPECT_EQ(marker.streamId, QC_STREAM_ID_CRPT);
    EXPECT_EQ(marker.mediaAttributes, c.bit);
    EXPECT_EQ(c.bit == MEDIA_COMPRESSED ? marker.compressionAlgorithm : marker.encryptionAlgorithm,
              c.bit == MEDIA_COMPRESSED ? 77 : 66);
    EXPECT_EQ(marker.streamLength, 0u);
    EXPECT_EQ(fresh.events[2].header.streamId, next.streamId);
    EXPECT_EQ(fresh.events[3].bytes, (Bytes{1, 2}));
  }
}

// The first stream leaves 01 02 03 04 unverified, and the dropped one brings a checksum stream
// that must not be compared with those bytes. GOOD stores the value of its own bytes alone; with
// the leftovers still folded in, the running value would be 04 04 04 0c.
TEST_F(UnpackerTest, DiscardedStreamDoesNotPoisonTheNextVerification) {
  Header(MakeHeader("AAAA", 4, MEDIA_CHECKSUMMED));  // checksummed, no "CSUM" of its own
  Bytes_({1, 2, 3, 4});
  QC_STREAM bad = MakeHeader("BAD0", 4, MEDIA_COMPRESSED | MEDIA_CHECKSUMMED);
  bad.compressionAlgorithm = 9;
  Header(bad);
  Bytes_({0, 0, 0, 0});
  ChecksumStream({0, 0, 0, 0});
  Header(MakeHeader("GOOD", 4, MEDIA_CHECKSUMMED));
  Bytes_({5, 6, 7, 8});
  ChecksumStream({5, 6, 7, 8});
  ASSERT_EQ(u.MarkerCount(), 1u);  // the damaged stream's only
  EXPECT_EQ(u.streams.back().header.streamId, MakeHeader("GOOD", 0).streamId);
  EXPECT_TRUE(u.streams.back().markers.empty());
}

TEST_F(UnpackerTest, FlushedVariableStreamIsNotVerifiedWithTheNext) {
  Header(MakeHeader("DATA", 3, MEDIA_VARIABLE | MEDIA_CHECKSUMMED));
  Bytes_({1, 2, 3});
  // An empty closing piece ends the variable stream. It gives no header of its own, although a
  // zero length otherwise sends a header out at once.
  QC_STREAM closing = MakeHeader("DATA", 0, MEDIA_VARIABLE | MEDIA_VARIABLE_END | MEDIA_CHECKSUMMED);
  closing.firstPiece = 0;
  Header(closing);
  Header(MakeHeader("NEXT", 2, MEDIA_CHECKSUMMED));
  Bytes_({9, 9});
  // This is the value of 09 09 alone. With the flushed stream's three bytes carried over it would
  // be 08 02 03 09.
  ChecksumStream({9, 9, 0, 0});
  EXPECT_EQ(Trace(), "H(DATA,3)B(3)H(NEXT,2)B(2)");
}

// Hostile input: random headers and bytes in random portions never crash
// and never deliver empty data.
TEST_F(UnpackerTest, ArbitraryInputIsSurvived) {
  // A fixed seed makes each run repeat the same input, so the round number in a failure is enough
  // to find it again.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    RecordingUnpacker fresh;
    for (int op = 0; op < 40; ++op) {
      if (rng() % 3 == 0) {
        Bytes rec = RandomBytes(22, rng());
        QC_STREAM h;
        h.ReadRecord(rec.data());
        // Full 64-bit random lengths would hardly ever be used up by 40 short portions. Keeping
        // half of them below 64 lets streams end and others begin within a round.
        if (rng() % 2) h.streamLength %= 64;
        // Random identifiers would almost never hit the two reserved ones, so they are set on
        // purpose in about a third of the headers.
        if (rng() % 3 == 0) h.streamId = rng() % 2 ? QC_STREAM_ID_CSUM : QC_STREAM_ID_CRPT;
        if (rng() % 3 == 0) h.compressionAlgorithm = FRAMED_STREAM_ALGORITHM;
        // firstPiece is not among the 22 record bytes, so it has to be chosen separately.
        h.firstPiece = rng() % 2;
        fresh.PackedData(&h);
      } else {
        // Sizes run from 0 to 79, so empty calls are part of the input, and the check below shows
        // that none comes out as an empty delivery.
        Bytes b = RandomBytes(rng() % 80, rng());
        fresh.PackedData(b.data(), b.size());
      }
      if (rng() % 50 == 0) fresh.ResetQCStreamUnpacker();
    }
    for (const Event& e : fresh.events) {
      if (!e.isHeader) {
        ASSERT_FALSE(e.bytes.empty()) << "round " << round;
      }
    }
  }
}

}  // namespace
