// The frame reader on hand-made framed streams: one stream under one
// header carrying its whole length, however the frames are split.
#include <gtest/gtest.h>

#include "records/frame_header.h"
#include "support/hosts.h"

using namespace qctest;

namespace {

// A framed stream of stored frames with the given plain sizes.
Bytes StoredFrames(const std::vector<uint32_t>& sizes, uint32_t seed, Bytes* plain) {
  uint64_t total = 0;
  for (uint32_t s : sizes) total += s;
  QCFrameHeader frame;
  frame.Set(total, 0);
  Bytes out;
  Bytes data = RandomBytes(total, seed);
  size_t at = 0;
  for (uint32_t s : sizes) {
    frame.NextFrame(s, s);
    out.insert(out.end(), frame.Bytes(), frame.Bytes() + 24);
    out.insert(out.end(), data.begin() + at, data.begin() + at + s);
    at += s;
  }
  if (plain) *plain = data;
  return out;
}

QC_STREAM FramedHeader(uint64_t length, uint16_t media) {
  QC_STREAM h = MakeHeader("FRMD", length, media, 0x0003);
  h.compressionAlgorithm = FRAMED_STREAM_ALGORITHM;
  return h;
}

void Feed(RecordingUnpacker& u, Bytes& b, size_t portion) {
  for (size_t at = 0; at < b.size(); at += portion) {
    u.PackedData(b.data() + at, std::min(portion, b.size() - at));
  }
}

struct Case {
  const char* name;
  uint16_t media;
  size_t portion;
};

TEST(FrameReader, StoredFramesComeBackAsOneStreamWithItsWholeLength) {
  const Case cases[] = {
      {"variable and end, one call", MEDIA_VARIABLE | MEDIA_VARIABLE_END, 1 << 20},
      {"variable, one byte per call", MEDIA_VARIABLE, 1},
      {"variable and end, one byte per call", MEDIA_VARIABLE | MEDIA_VARIABLE_END, 1},
      {"not variable, one call", 0, 1 << 20},
      {"not variable, split between the frames", 0, 124},
      {"not variable, 7 bytes per call", 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain;
    Bytes framed = StoredFrames({100, 50}, 1, &plain);
    RecordingUnpacker u;
    QC_STREAM h = FramedHeader(framed.size(), c.media);
    u.PackedData(&h);
    EXPECT_TRUE(u.events.empty());  // a framed header alone gives nothing
    Feed(u, framed, c.portion);
    ASSERT_EQ(u.streams.size(), 1u);
    EXPECT_EQ(u.streams[0].header.streamLength, 150u);
    EXPECT_EQ(u.streams[0].header.streamId, h.streamId);
    EXPECT_EQ(u.streams[0].header.fsAttributes, 0x0003);
    EXPECT_EQ(u.streams[0].bytes, plain);
    EXPECT_EQ(u.MarkerCount(), 0u);
  }
}

TEST(FrameReader, TheNextStreamStartsAfterTheFinalFrame) {
  Bytes plainA, plainB;
  Bytes a = StoredFrames({10, 20, 30}, 1, &plainA);
  Bytes b = StoredFrames({5}, 2, &plainB);
  RecordingUnpacker u;
  QC_STREAM ha = FramedHeader(a.size(), 0);
  u.PackedData(&ha);
  Feed(u, a, 3);
  QC_STREAM hb = FramedHeader(b.size(), MEDIA_VARIABLE | MEDIA_VARIABLE_END);
  hb.streamId = QCStreamIdOf("NEXT");
  u.PackedData(&hb);
  Feed(u, b, 1);
  ASSERT_EQ(u.streams.size(), 2u);
  EXPECT_EQ(u.streams[0].bytes, plainA);
  EXPECT_EQ(u.streams[0].header.streamLength, 60u);
  EXPECT_EQ(u.streams[1].bytes, plainB);
  EXPECT_EQ(u.streams[1].header.streamId, hb.streamId);
}

TEST(FrameReader, EmptyClosingHeaderEndsTheStream) {
  Bytes plain;
  Bytes a = StoredFrames({10, 20}, 1, &plain);
  Bytes first(a.begin(), a.begin() + 34);  // the first frame only
  Bytes rest = StoredFrames({7}, 3, nullptr);
  RecordingUnpacker u;
  QC_STREAM h = FramedHeader(first.size(), MEDIA_VARIABLE);
  u.PackedData(&h);
  Feed(u, first, 100);
  QC_STREAM closing = FramedHeader(0, MEDIA_VARIABLE | MEDIA_VARIABLE_END);
  closing.firstPiece = 0;
  u.PackedData(&closing);
  // A new framed stream now opens with its own first frame.
  QC_STREAM next = FramedHeader(rest.size(), 0);
  next.streamId = QCStreamIdOf("NEXT");
  next.firstPiece = 0;  // even without the host's mark
  u.PackedData(&next);
  Feed(u, rest, 100);
  ASSERT_EQ(u.streams.size(), 2u);
  EXPECT_EQ(u.streams[0].bytes, Bytes(plain.begin(), plain.begin() + 10));
  EXPECT_EQ(u.streams[1].header.streamId, next.streamId);
  EXPECT_EQ(u.streams[1].header.streamLength, 7u);
}

// A stream in pieces whose frames came to their final one, then the empty
// header the packer closes such a stream with, marked as a first piece:
// nothing more of the stream, no marker, and the next stream opens on its
// own, in every split of the bytes into up to three calls.
TEST(FrameReader, EmptyFirstPieceHeaderAfterTheFinalFrameEndsTheStreamSilently) {
  Bytes plain, nextPlain;
  Bytes framed = StoredFrames({100, 50}, 1, &plain);
  Bytes next = StoredFrames({9}, 2, &nextPlain);
  struct Opening {
    const char* name;
    uint16_t media;
    uint8_t firstPiece;
  };
  const Opening openings[] = {
      {"next stream marked as first", 0, 1},
      {"next stream in pieces, marked as first", MEDIA_VARIABLE | MEDIA_VARIABLE_END, 1},
      {"next stream whole, not marked", 0, 0},
  };
  for (const Opening& o : openings) {
    SCOPED_TRACE(o.name);
    for (size_t cut1 = 0; cut1 <= framed.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= framed.size(); ++cut2) {
        SCOPED_TRACE("cuts at " + std::to_string(cut1) + " and " + std::to_string(cut2));
        RecordingUnpacker u;
        QC_STREAM h = FramedHeader(framed.size(), MEDIA_VARIABLE);
        u.PackedData(&h);
        u.PackedData(framed.data(), cut1);
        u.PackedData(framed.data() + cut1, cut2 - cut1);
        u.PackedData(framed.data() + cut2, framed.size() - cut2);
        QC_STREAM closing = FramedHeader(0, MEDIA_VARIABLE | MEDIA_VARIABLE_END);
        u.PackedData(&closing);
        QC_STREAM nh = FramedHeader(next.size(), o.media);
        nh.streamId = QCStreamIdOf("NEXT");
        nh.firstPiece = o.firstPiece;
        u.PackedData(&nh);
        u.PackedData(next.data(), next.size());
        u.EndOfPackedData();
        ASSERT_EQ(u.MarkerCount(), 0u);
        ASSERT_EQ(u.streams.size(), 2u);
        EXPECT_EQ(u.streams[0].header.streamId, h.streamId);
        EXPECT_EQ(u.streams[0].header.streamLength, 150u);
        ASSERT_EQ(u.streams[0].bytes, plain);
        EXPECT_EQ(u.streams[1].header.streamId, nh.streamId);
        EXPECT_EQ(u.streams[1].header.streamLength, 9u);
        EXPECT_EQ(u.streams[1].bytes, nextPlain);
      }
    }
  }
}

// The same closing header before the stream's frames are done: the stream
// is cut where it stands, and reported unless its own closing header finds
// it between two frames (a flush).
TEST(FrameReader, EmptyFirstPieceHeaderBeforeTheFinalFrameCutsTheStream) {
  Bytes plain, nextPlain;
  Bytes framed = StoredFrames({100, 50}, 1, &plain);
  Bytes next = StoredFrames({9}, 2, &nextPlain);
  struct Cut {
    const char* name;
    size_t delivered;
    bool ownClosingHeader;
    size_t markers;
  };
  const Cut cuts[] = {
      {"its own, between the frames", 124, true, 0},
      {"its own, inside the second frame header", 134, true, 1},
      {"its own, inside the first frame's data", 70, true, 1},
      {"another stream's, between the frames", 124, false, 1},
      {"another stream's, inside the second frame header", 134, false, 1},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    RecordingUnpacker u;
    QC_STREAM h = FramedHeader(framed.size(), MEDIA_VARIABLE);
    u.PackedData(&h);
    u.PackedData(framed.data(), c.delivered);
    QC_STREAM closing = FramedHeader(0, MEDIA_VARIABLE | MEDIA_VARIABLE_END);
    if (!c.ownClosingHeader) closing.streamId = QCStreamIdOf("OTHR");
    u.PackedData(&closing);
    QC_STREAM nh = FramedHeader(next.size(), 0);
    nh.streamId = QCStreamIdOf("NEXT");
    u.PackedData(&nh);
    u.PackedData(next.data(), next.size());
    u.EndOfPackedData();
    ASSERT_EQ(u.streams.size(), 2u);
    EXPECT_EQ(u.streams[0].header.streamId, h.streamId);
    EXPECT_EQ(u.streams[0].bytes, Bytes(plain.begin(), plain.begin() + std::min<size_t>(100, c.delivered - 24)));
    ASSERT_EQ(u.streams[0].markers.size(), c.markers);
    if (c.markers != 0) {
      EXPECT_EQ(u.streams[0].markers[0].mediaAttributes, MEDIA_COMPRESSED);
    }
    EXPECT_EQ(u.streams[1].header.streamId, nh.streamId);
    EXPECT_EQ(u.streams[1].bytes, nextPlain);
    EXPECT_TRUE(u.streams[1].markers.empty());
  }
}

TEST(FrameReader, CompressedFrameWithoutItsCodecIsReported) {
  QCFrameHeader frame;
  frame.Set(100, 0);
  frame.NextFrame(8, 100);
  Bytes framed(frame.Bytes(), frame.Bytes() + 24);
  for (int i = 0; i < 8; ++i) framed.push_back(static_cast<unsigned char>(i));
  RecordingUnpacker u;
  QC_STREAM h = FramedHeader(framed.size(), 0);
  u.PackedData(&h);
  Feed(u, framed, 5);
  ASSERT_EQ(u.streams.size(), 1u);  // the identifier-only header
  EXPECT_EQ(u.streams[0].header.streamId, h.streamId);
  EXPECT_TRUE(u.streams[0].bytes.empty());
  ASSERT_EQ(u.streams[0].markers.size(), 1u);
  EXPECT_EQ(u.streams[0].markers[0].mediaAttributes, MEDIA_COMPRESSED);
  EXPECT_EQ(u.streams[0].markers[0].compressionAlgorithm, FRAMED_STREAM_ALGORITHM);
}

TEST(FrameReader, ChecksummedFramedStreamIsVerifiedOverItsRawBytes) {
  for (bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "damaged stored byte" : "intact");
    Bytes plain;
    Bytes framed = StoredFrames({40, 9}, 4, &plain);
    uint32_t sum = 0;
    for (size_t k = 0; k < framed.size(); ++k) sum ^= uint32_t(framed[k]) << (8 * (k % 4));
    if (damage) framed[30] ^= 1;
    RecordingUnpacker u;
    QC_STREAM h = FramedHeader(framed.size(), MEDIA_CHECKSUMMED);
    u.PackedData(&h);
    Feed(u, framed, 11);
    QC_STREAM csum = MakeHeader("CSUM", 4);
    u.PackedData(&csum);
    Bytes stored = {static_cast<unsigned char>(sum), static_cast<unsigned char>(sum >> 8),
                    static_cast<unsigned char>(sum >> 16), static_cast<unsigned char>(sum >> 24)};
    u.PackedData(stored.data(), 4);
    ASSERT_EQ(u.streams.size(), 1u);
    EXPECT_EQ(u.MarkerCount(), damage ? 1u : 0u);
    if (damage) {
      EXPECT_EQ(u.streams[0].markers[0].mediaAttributes, MEDIA_CHECKSUMMED);
    }
  }
}

}  // namespace
