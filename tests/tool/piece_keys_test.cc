// The library's keys of an archive of format 1: the gate reads the salt
// and cost every piece names, however the records cut the pieces, takes a
// few pairs at most and none dearer than packing makes, and breaks the
// entry that asks for more.
#include "tools/qcpack/format1/piece_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/format1/format.h"

namespace qcpack_cli {
namespace {

using Bytes = std::vector<unsigned char>;

// What reached the consumer behind the gate.
class Recorder : public EntryConsumer {
 public:
  void Start(const Entry& entry) override { calls.push_back("start " + entry.path); }
  void Records(std::vector<unsigned char>&& records) override {
    calls.push_back("records " + std::to_string(records.size()));
  }
  void End(const format1::EntryEnd&) override { calls.push_back("end"); }
  void Broken(const std::string& why) override { calls.push_back("broken: " + why); }
  std::vector<std::string> calls;
};

struct Pair {
  uint8_t log2N, r, p, salt;
};

// A piece as the library lays it out: its length, then version 2, cipher
// 1, the cost, a salt (every byte `salt`), and `extra` bytes more.
Bytes Piece(const Pair& pair, size_t extra = 60) {
  Bytes piece = {2, 1, pair.log2N, pair.r, pair.p};
  piece.insert(piece.end(), 16, pair.salt);
  piece.insert(piece.end(), extra, 0xAA);
  Bytes out(4);
  const uint32_t n = uint32_t(piece.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(n >> (8 * i));
  out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

Bytes HeaderRecord(uint16_t media, uint32_t id = QCStreamIdOf("FILE")) {
  QC_STREAM h;
  h.streamId = id;
  h.mediaAttributes = media;
  h.encryptionAlgorithm = 1;
  unsigned char body[format1::kPackedHeaderSize] = {};
  h.WriteRecord(body);
  body[QC_STREAM::kRecordSize] = 1;
  Bytes out;
  format1::AppendRecord(out, format1::kPackedHeader, body, sizeof body);
  return out;
}

// The bytes as data records, cut where `cuts` say.
Bytes DataRecords(const Bytes& data, const std::vector<size_t>& cuts) {
  Bytes out;
  size_t at = 0;
  for (size_t cut : cuts) {
    format1::AppendRecord(out, format1::kPackedData, data.data() + at, cut - at);
    at = cut;
  }
  format1::AppendRecord(out, format1::kPackedData, data.data() + at, data.size() - at);
  return out;
}

Bytes Pieces(const std::vector<Pair>& pairs) {
  Bytes data;
  for (const Pair& p : pairs) {
    const Bytes piece = Piece(p);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  return data;
}

struct Gate {
  Gate() : keyText(8) {
    std::memcpy(keyText.data(), "the key!", 8);
    keyText.resize(8);
  }
  // One entry: its records in one batch per element, then its end.
  void Entry(const std::string& name, const std::vector<Bytes>& batches) {
    qcpack_cli::Entry e;
    e.path = name;
    gate.Start(e);
    for (Bytes b : batches) gate.Records(std::move(b));
    gate.End(format1::EntryEnd());
  }
  SecretBytes keyText;
  PieceKeys keys{&keyText};
  Recorder recorder;
  PieceKeyGate gate{keys, recorder};
};

const char kTooMany[] = "broken: its pieces name more than 4 key derivations in the archive";

// Cheap pairs: the derivations run for real.
const Pair kA{4, 8, 1, 0x11}, kB{4, 8, 1, 0x22}, kC{5, 8, 1, 0x33}, kD{4, 4, 1, 0x44}, kE{4, 8, 1, 0x55};

TEST(PieceKeysTest, ReadsEveryPieceWhereverTheRecordsCutIt) {
  // Four pairs, repeated, then a fifth: refused wherever the cut falls,
  // within a length, within a piece's salt, or between pieces.
  const Bytes data = Pieces({kA, kB, kA, kC, kD, kB, kE});
  for (size_t cut = 1; cut < data.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    Gate g;
    g.Entry("f", {HeaderRecord(MEDIA_ENCRYPTED), DataRecords(data, {cut})});
    ASSERT_EQ(g.recorder.calls.size(), 3u);
    EXPECT_EQ(g.recorder.calls[0], "start f");
    EXPECT_EQ(g.recorder.calls[1], "records " + std::to_string(HeaderRecord(0).size()));
    EXPECT_EQ(g.recorder.calls[2].rfind(kTooMany, 0), 0u) << g.recorder.calls[2];
  }
  // Without the fifth, in records of one byte each, everything passes.
  const Bytes four = Pieces({kA, kB, kA, kC, kD, kB});
  std::vector<size_t> everyByte;
  for (size_t at = 1; at < four.size(); ++at) everyByte.push_back(at);
  Gate g;
  g.Entry("f", {HeaderRecord(MEDIA_ENCRYPTED), DataRecords(four, everyByte)});
  EXPECT_EQ(g.recorder.calls.back(), "end");
}

TEST(PieceKeysTest, CountsPairsAcrossTheArchiveAndDropsTheRestOfARefusedEntry) {
  Gate g;
  const Bytes head = HeaderRecord(MEDIA_ENCRYPTED);
  g.Entry("one", {head, DataRecords(Pieces({kA, kB}), {})});
  g.Entry("two", {head, DataRecords(Pieces({kC, kD}), {})});
  // A fifth pair breaks its entry; what follows of it is not passed on.
  g.Entry("three", {head, DataRecords(Pieces({kE}), {}), head, DataRecords(Pieces({kA}), {})});
  // Pairs already taken still pass.
  g.Entry("four", {head, DataRecords(Pieces({kD, kA}), {})});
  const std::vector<std::string>& c = g.recorder.calls;
  ASSERT_EQ(c.size(), 15u);
  EXPECT_EQ(c[3], "end");
  EXPECT_EQ(c[7], "end");
  EXPECT_EQ(c[8], "start three");
  EXPECT_EQ(c[10].rfind(kTooMany, 0), 0u) << c[10];
  EXPECT_EQ(c[11], "start four");
  EXPECT_EQ(c[14], "end");
}

TEST(PieceKeysTest, RefusesACostDearerThanPackingMakes) {
  struct Case {
    Pair pair;
    bool taken;
  } const cases[] = {
      {{15, 8, 1, 1}, true},   // what packing writes
      {{16, 8, 1, 2}, true},   // twice that
      {{17, 4, 1, 3}, true},   // the same work, another shape
      {{17, 8, 1, 4}, false},
      {{18, 8, 1, 5}, false},  // the highest the library accepts
      {{16, 8, 2, 6}, false},  // a p the library does not accept
      {{12, 9, 1, 7}, false},  // nor an r
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "log2N " << int(c.pair.log2N) << " r " << int(c.pair.r) << " p "
                                    << int(c.pair.p));
    Gate g;
    g.Entry("f", {HeaderRecord(MEDIA_ENCRYPTED), DataRecords(Pieces({c.pair}), {})});
    const std::string& last = g.recorder.calls.back();
    if (c.taken) {
      EXPECT_EQ(last, "end");
    } else {
      EXPECT_EQ(last.rfind("broken: its pieces ask for a dearer key derivation than packing makes (scrypt log2 N " +
                               std::to_string(c.pair.log2N) + ", r " + std::to_string(c.pair.r) + ", p " +
                               std::to_string(c.pair.p) + ")",
                           0),
                0u)
          << last;
    }
  }
}

TEST(PieceKeysTest, LooksOnlyAtThePiecesOfEncryptedStreams) {
  // Bytes that would name dear pairs, in streams without encryption and in
  // a checksum stream: not pieces, nothing to take.
  const Bytes dear = Pieces({{18, 8, 1, 9}});
  Gate g;
  g.Entry("f", {HeaderRecord(0), DataRecords(dear, {}), HeaderRecord(MEDIA_ENCRYPTED, QC_STREAM_ID_CSUM),
                DataRecords(dear, {})});
  EXPECT_EQ(g.recorder.calls.back(), "end");
  // Without a key (an archive without encryption) nothing is derived or refused.
  PieceKeys none(nullptr);
  Recorder recorder;
  PieceKeyGate gate(none, recorder);
  qcpack_cli::Entry e;
  e.path = "f";
  gate.Start(e);
  Bytes records = HeaderRecord(MEDIA_ENCRYPTED);
  const Bytes data = DataRecords(dear, {});
  records.insert(records.end(), data.begin(), data.end());
  gate.Records(std::move(records));
  gate.End(format1::EntryEnd());
  EXPECT_EQ(recorder.calls.back(), "end");
}

}  // namespace
}  // namespace qcpack_cli
