// The built-in plug-ins under the real stages: how a stream is cut into
// frames and pieces by their capacities, and round trips of every method
// with every cipher.
#include <gtest/gtest.h>

#include <string>

#include "plugin_test_util.h"
#include "qcpack/qcpack.h"

using namespace qctest;

namespace {

constexpr uint32_t kFileId = QCStreamIdOf("FILE");

struct Packed {
  std::vector<Event> events;
  size_t pieces = 0;  // length-prefixed pieces of the stream itself
};

// Counts the pieces in the bytes under the stream's headers: each is a
// 4-byte count and that many bytes.
size_t CountPieces(const std::vector<Event>& events) {
  Bytes bytes;
  bool inStream = false;
  for (const Event& e : events) {
    if (e.isHeader) {
      inStream = e.header.streamId == kFileId;
    } else if (inStream) {
      bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    }
  }
  size_t pieces = 0;
  for (size_t at = 0; at + 4 <= bytes.size(); ++pieces) {
    at += 4 + (size_t(bytes[at]) | size_t(bytes[at + 1]) << 8 | size_t(bytes[at + 2]) << 16 |
               size_t(bytes[at + 3]) << 24);
  }
  return pieces;
}

Packed Pack(uint16_t compression, uint16_t encryption, const Bytes& data, const char* key) {
  RecordingPacker packer;
  Packed p;
  EXPECT_EQ(packer.InitQCStreamPacker(compression, encryption, QString(key), nullptr), 0);
  PackStream(&packer, MakeHeader("FILE", data.size()), data);
  p.events = std::move(packer.events);
  p.pieces = CountPieces(p.events);
  return p;
}

Bytes Unpack(const Packed& p, Replay replay = Replay::kAsPacked) {
  RecordingUnpacker u;
  ReplayInto(&u, p.events, replay);
  EXPECT_EQ(u.MarkerCount(), 0u);
  Bytes all;
  for (const Restored& r : u.streams) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
  return all;
}

TEST(pluginStages, CapacitiesCutStreamsIntoWholePiecesAndFrames) {
  CheapKeysGuard keys;
  QCAddUnpackKey(QString("stage key"));
  struct Case {
    const char* name;
    uint16_t compression;
    size_t length;
    size_t pieces;
  };
  const Case cases[] = {
      // A cipher piece takes 65,535 plain bytes.
      {"one full piece", 0, 65535, 1},
      {"one byte more", 0, 65536, 2},
      // Random frames are stored, each with its 24-byte header: one frame, one piece.
      {"three stored frames", FRAMED_STREAM_ALGORITHM, 3 * 65511, 3},
  };
  for (const Case& c : cases) {
    for (uint16_t cipher : {uint16_t(1), uint16_t(2)}) {
      SCOPED_TRACE(std::string(c.name) + " cipher " + std::to_string(cipher));
      const Bytes data = RandomBytes(c.length, 3);
      Packed p = Pack(c.compression, cipher, data, "stage key");
      EXPECT_EQ(p.pieces, c.pieces);
      EXPECT_TRUE(Unpack(p) == data);
    }
  }
}

TEST(pluginStages, EveryMethodWithEveryCipherRoundTrips) {
  CheapKeysGuard keys;
  CompressionSettingGuard setting;
  QCAddUnpackKey(QString("another key"));
  QCAddUnpackKey(QString("stage key"));
  Bytes data = TextBytes(200000, 4);
  const Bytes noise = RandomBytes(70000, 5);
  data.insert(data.end(), noise.begin(), noise.end());  // frames of both kinds
  for (int method : {QC_METHOD_ZSTD, QC_METHOD_LZ4}) {
    ASSERT_EQ(QCSetCompressionMethod(method, method == QC_METHOD_ZSTD ? 3 : 0), 0);
    for (uint16_t cipher : {uint16_t(0), uint16_t(1), uint16_t(2)}) {
      SCOPED_TRACE(std::to_string(method) + " cipher " + std::to_string(cipher));
      Packed p = Pack(FRAMED_STREAM_ALGORITHM, cipher, data, "stage key");
      size_t packedSize = 0;
      for (const Event& e : p.events) packedSize += e.bytes.size();
      EXPECT_LT(packedSize, data.size()) << "the text frames went out compressed";
      EXPECT_TRUE(Unpack(p, Replay::kRandom) == data);
    }
  }
}

TEST(pluginStages, TheLongWindowGoesOnOverStoredFrames) {
  CheapKeysGuard keys;
  CompressionSettingGuard setting;
  QCAddUnpackKey(QString("stage key"));
  // Random bytes between text are stored frames; their repeat after more
  // text packs to matches into them, as the unpacking stage hands them to
  // the codec too.
  const Bytes noise = RandomBytes(3 * 65511, 6);
  Bytes data = TextBytes(150000, 7);
  for (const Bytes& part : {noise, TextBytes(300000, 8), noise}) data.insert(data.end(), part.begin(), part.end());
  ASSERT_EQ(QCSetCompressionMethod(QC_METHOD_ZSTD_LONG, 3), 0);
  for (uint16_t cipher : {uint16_t(0), uint16_t(1), uint16_t(2)}) {
    SCOPED_TRACE("cipher " + std::to_string(cipher));
    Packed p = Pack(FRAMED_STREAM_ALGORITHM, cipher, data, "stage key");
    size_t packedSize = 0;
    for (const Event& e : p.events) packedSize += e.bytes.size();
    EXPECT_LT(packedSize, data.size() - 2 * noise.size() / 3) << "the repeat went out as matches";
    EXPECT_TRUE(Unpack(p) == data);
    EXPECT_TRUE(Unpack(p, Replay::kRandom) == data);
  }
}

}  // namespace
