// The unpacker's stream states as a backup host meets them, in every
// configuration: streams abandoned or flushed early, stored pieces moved
// or renamed, "CSUM" streams cut short, host checksum streams, the end of
// the input. Each case must come back the same in every split of the
// replay, with the damaged stream marked and its neighbours exact.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "integration/round_trip.h"
#include "records/xor_checksum.h"

using namespace qctest;

namespace {

const Replay kSplits[] = {Replay::kAsPacked, Replay::kCoalesced, Replay::kRandom, Replay::kOneByte};

// What the host saw, as text: every header (identifier, length) and the
// bytes under it, so that two replays can be compared whole.
std::string Picture(const RecordingUnpacker& u) {
  std::ostringstream out;
  for (const Restored& r : u.streams) {
    out << IdText(r.header.streamId) << ":" << r.header.streamLength << ":" << r.bytes.size() << ":"
        << std::hash<std::string>()(std::string(r.bytes.begin(), r.bytes.end()));
    for (const QC_STREAM& m : r.markers) out << "!" << m.mediaAttributes;
    out << " ";
  }
  for (const QC_STREAM& m : u.orphanMarkers) out << "orphan!" << m.mediaAttributes;
  return out.str();
}

struct Replayed {
  RecordingUnpacker u;
  std::string picture;
};

// Replays the record every way, ending each with EndOfPackedData; all
// splits must agree. Returns the coalesced replay.
std::unique_ptr<Replayed> ReplayEveryWay(const std::vector<Event>& record) {
  std::unique_ptr<Replayed> first;
  for (Replay split : kSplits) {
    for (uint32_t seed = 1; seed <= (split == Replay::kRandom ? 3u : 1u); ++seed) {
      std::unique_ptr<Replayed> r(new Replayed);
      ReplayInto(&r->u, record, split, seed);
      r->u.EndOfPackedData();
      r->picture = Picture(r->u);
      if (!first) {
        first = std::move(r);
      } else {
        EXPECT_EQ(r->picture, first->picture) << ReplayName(split) << " seed " << seed;
      }
    }
  }
  return first;
}

class StreamState : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    std::string missing = MissingPlugIn(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    scope.reset(new ConfigScope(GetParam()));
    throttle.on = false;
    ASSERT_EQ(packer.InitQCStreamPacker(GetParam().compression, GetParam().encryption, PackingKeyText(GetParam()),
                                        GetParam().throttle ? &throttle : nullptr),
              0);
  }
  void TearDown() override { scope.reset(); }

  bool Encrypted() const { return GetParam().encryption != 0; }
  bool Compressed() const { return GetParam().compression != 0; }

  // An intact stream after the case, which must come back exact.
  void PackNeighbour() { PackStream(&packer, MakeHeader("NEXT", next.size()), next, {3000}); }
  void ExpectNeighbourExact(const Replayed& r) {
    ASSERT_FALSE(r.u.streams.empty()) << r.picture;
    const Restored& last = r.u.streams.back();
    EXPECT_EQ(last.header.streamId, QCStreamIdOf("NEXT")) << r.picture;
    EXPECT_EQ(last.bytes, next) << r.picture;
    EXPECT_TRUE(last.markers.empty()) << r.picture;
  }

  std::unique_ptr<ConfigScope> scope;
  SwitchingThrottle throttle;
  RecordingPacker packer;
  Bytes next = TextBytes(9000, 77);
};

// A new Start without FlushStream: the abandoned stream of pieces comes back
// as far as it went and is marked when the packer had made pieces of it.
TEST_P(StreamState, AbandonedStreamIsMarkedAndTheNextVerifiedAlone) {
  Bytes a = RandomBytes(200000, 5);
  QC_STREAM h = MakeHeader("ABND", a.size());
  packer.Start(&h);
  packer.Add(a.data(), 4000);
  packer.Add(a.data() + 4000, 70000);
  PackNeighbour();
  std::unique_ptr<Replayed> r = ReplayEveryWay(packer.events);
  ASSERT_EQ(r->u.streams.size(), 2u) << r->picture;
  const Restored& cut = r->u.streams[0];
  EXPECT_EQ(cut.header.streamId, h.streamId);
  EXPECT_LE(cut.bytes.size(), 74000u);
  EXPECT_TRUE(std::equal(cut.bytes.begin(), cut.bytes.end(), a.begin()));
  // Without codecs the stream is whole up to where its host left it, as a
  // flushed one; with them its pieces announce more to come.
  if (Encrypted() || Compressed()) {
    EXPECT_EQ(cut.markers.size(), 1u) << r->picture;
  } else {
    EXPECT_EQ(cut.bytes.size(), 74000u);
    EXPECT_TRUE(cut.markers.empty()) << r->picture;
  }
  ExpectNeighbourExact(*r);
}

// A stream flushed before any Add comes back as its header, with nothing.
TEST_P(StreamState, StreamFlushedBeforeAnyAddComesBackEmpty) {
  QC_STREAM h = MakeHeader("EMPT", 1000);
  packer.Start(&h);
  packer.FlushStream();
  PackNeighbour();
  std::unique_ptr<Replayed> r = ReplayEveryWay(packer.events);
  ASSERT_EQ(r->u.streams.size(), 2u) << r->picture;
  EXPECT_EQ(r->u.streams[0].header.streamId, h.streamId);
  EXPECT_TRUE(r->u.streams[0].bytes.empty());
  EXPECT_TRUE(r->u.streams[0].markers.empty()) << r->picture;
  ExpectNeighbourExact(*r);
}

// All 16 bits of fsAttributes come back, whatever the codecs.
TEST_P(StreamState, EveryFsAttributeBitComesBack) {
  for (uint64_t length : {uint64_t(0), uint64_t(7), uint64_t(150000)}) {
    SCOPED_TRACE(length);
    RecordingPacker p;
    ASSERT_EQ(p.InitQCStreamPacker(GetParam().compression, GetParam().encryption, PackingKeyText(GetParam()),
                                   nullptr),
              0);
    PackStream(&p, MakeHeader("ATTR", length, 0, 0xABCD), TextBytes(length, 3), {length / 2});
    std::unique_ptr<Replayed> r = ReplayEveryWay(p.events);
    ASSERT_EQ(r->u.streams.size(), 1u) << r->picture;
    EXPECT_EQ(r->u.streams[0].header.fsAttributes, 0xABCD);
    EXPECT_TRUE(r->u.streams[0].markers.empty());
  }
}

// A host that marks its stream checksummed writes the "CSUM" stream itself:
// its value is the XOR checksum of the bytes the packer handed out for the
// stream (PackedBytes), as the packer's own is; it verifies in every
// configuration, and a wrong value is reported.
TEST_P(StreamState, HostChecksumStreamVerifiesInEveryConfiguration) {
  for (bool wrong : {false, true}) {
    SCOPED_TRACE(wrong ? "wrong value" : "right value");
    RecordingPacker p;
    ASSERT_EQ(p.InitQCStreamPacker(GetParam().compression, GetParam().encryption, PackingKeyText(GetParam()),
                                   nullptr),
              0);
    Bytes a = TextBytes(100000, 9);
    PackStream(&p, MakeHeader("HOST", a.size(), MEDIA_CHECKSUMMED), a, {30000});
    QCXorChecksum sum;
    for (const Event& e : p.events) {
      if (!e.isHeader) sum.Update(e.bytes.data(), e.bytes.size());
    }
    const uint32_t v = sum.value ^ (wrong ? 1u : 0u);
    Bytes stored = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    PackStream(&p, MakeHeader("CSUM", 4), stored);
    PackStream(&p, MakeHeader("NEXT", next.size()), next);
    std::unique_ptr<Replayed> r = ReplayEveryWay(p.events);
    ASSERT_EQ(r->u.streams.size(), 2u) << r->picture;
    EXPECT_EQ(r->u.streams[0].bytes, a);
    EXPECT_EQ(r->u.streams[0].markers.size(), wrong ? 1u : 0u) << r->picture;
    ExpectNeighbourExact(*r);
  }
}

// Index of the first event of the stream named id (its first header).
size_t FirstHeaderOf(const std::vector<Event>& record, const char (&id)[5]) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (record[i].isHeader && record[i].header.streamId == QCStreamIdOf(id)) return i;
  }
  return record.size();
}

// The "CSUM" stream of the first stream, cut short in the stored record:
// its header alone, with 2 of its bytes, or announcing 3. Every split gives
// the same result: the checked stream marked, the next one intact.
TEST_P(StreamState, ChecksumStreamCutShortIsMarkedInEverySplit) {
  Bytes a = TextBytes(20000, 4);
  PackStream(&packer, MakeHeader("CHKD", a.size()), a);
  PackNeighbour();
  const std::vector<Event> packed = packer.events;
  const size_t csum = FirstHeaderOf(packed, "CSUM");
  ASSERT_LT(csum + 1, packed.size());
  ASSERT_EQ(packed[csum + 1].bytes.size(), 4u);
  enum Cut { kHeaderAlone, kTwoBytes, kAnnouncesThree };
  for (Cut cut : {kHeaderAlone, kTwoBytes, kAnnouncesThree}) {
    SCOPED_TRACE(cut);
    std::vector<Event> changed = packed;
    switch (cut) {
      case kHeaderAlone: changed.erase(changed.begin() + csum + 1); break;
      case kTwoBytes: changed[csum + 1].bytes.resize(2); break;
      case kAnnouncesThree:
        changed[csum].header.streamLength = 3;
        changed[csum + 1].bytes.resize(3);
        break;
    }
    std::unique_ptr<Replayed> r = ReplayEveryWay(changed);
    ASSERT_EQ(r->u.streams.size(), 2u) << r->picture;
    EXPECT_EQ(r->u.streams[0].bytes, a);
    EXPECT_EQ(r->u.streams[0].markers.size(), 1u) << r->picture;
    ExpectNeighbourExact(*r);
  }
}

// A later piece of a stream moved after the streams that followed it: never
// a stream of its own; reported where it stands, the streams intact.
TEST_P(StreamState, MovedLaterPieceIsReportedNeverAStream) {
  if (!Encrypted() && !Compressed()) GTEST_SKIP() << "no pieces without codecs";
  Bytes a = TextBytes(150000, 6);
  PackStream(&packer, MakeHeader("MOVD", a.size()), a, {20000, 20000, 20000});
  PackNeighbour();
  std::vector<Event> record = packer.events;
  // The second header of the stream, with its bytes up to the next header.
  size_t at = FirstHeaderOf(record, "MOVD") + 1;
  while (at < record.size() && !record[at].isHeader) ++at;
  ASSERT_LT(at, record.size());
  ASSERT_EQ(record[at].header.firstPiece, 0);
  size_t end = at + 1;
  while (end < record.size() && !record[end].isHeader) ++end;
  std::vector<Event> piece(record.begin() + at, record.begin() + end);
  // A copy of it at the end: the stream itself stays whole.
  std::vector<Event> copied = record;
  copied.insert(copied.end(), piece.begin(), piece.end());
  std::unique_ptr<Replayed> r = ReplayEveryWay(copied);
  ASSERT_GE(r->u.streams.size(), 3u) << r->picture;
  EXPECT_EQ(r->u.streams[0].bytes, a);
  EXPECT_TRUE(r->u.streams[0].markers.empty()) << r->picture;
  EXPECT_EQ(r->u.streams[1].bytes, next);
  EXPECT_TRUE(r->u.streams[1].markers.empty()) << r->picture;
  const Restored& stray = r->u.streams[2];
  EXPECT_TRUE(stray.bytes.empty()) << r->picture;
  EXPECT_EQ(stray.markers.size(), 1u) << r->picture;

  // The same piece under another identifier, in place: the stream it
  // interrupts is marked, the next one intact.
  std::vector<Event> renamed = record;
  renamed[at].header.streamId ^= 0x100;
  r = ReplayEveryWay(renamed);
  ASSERT_EQ(r->u.streams.size(), 2u) << r->picture;
  EXPECT_EQ(r->u.streams[0].markers.size(), 1u) << r->picture;
  ExpectNeighbourExact(*r);
}

// The input cut at any record, then ended: whatever was under way is
// reported; nothing comes back short without a marker.
TEST_P(StreamState, EveryCutIsReportedAtTheEndOfInput) {
  Bytes a = TextBytes(150000, 8);
  PackStream(&packer, MakeHeader("LAST", a.size()), a, {40000, 40000});
  const std::vector<Event> record = packer.events;
  for (size_t keep = 1; keep < record.size(); ++keep) {
    SCOPED_TRACE(keep);
    std::vector<Event> cut(record.begin(), record.begin() + keep);
    RecordingUnpacker u;
    ReplayInto(&u, cut, Replay::kCoalesced);
    u.EndOfPackedData();
    ASSERT_LE(u.streams.size(), 1u);
    if (u.streams.empty()) continue;  // cut before any byte of it
    const Restored& s = u.streams[0];
    EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), a.begin()));
    // Even with every byte there, its "CSUM" stream was lost.
    EXPECT_EQ(s.markers.size(), 1u) << "cut after " << keep << " of " << record.size() << " events, "
                                    << s.bytes.size() << " bytes";
  }
}

// A reset in the middle of a stream abandons it, whatever it holds (a frame
// half read, a window shared by its frames, a cipher's count of pieces):
// nothing is reported for it, and the next stream comes back whole.
TEST_P(StreamState, ResetInTheMiddleLeavesTheNextStreamWhole) {
  Bytes a = TextBytes(300000, 12);
  PackStream(&packer, MakeHeader("HALF", a.size()), a, {70000, 70000, 70000});
  const size_t nextAt = packer.events.size();
  PackNeighbour();
  for (size_t cut : {nextAt / 3, nextAt / 2, nextAt - 3}) {
    SCOPED_TRACE(cut);
    RecordingUnpacker u;
    std::vector<Event> first(packer.events.begin(), packer.events.begin() + cut);
    std::vector<Event> rest(packer.events.begin() + nextAt, packer.events.end());
    ReplayInto(&u, first, Replay::kRandom, 7);
    u.ResetQCStreamUnpacker();
    ReplayInto(&u, rest, Replay::kRandom, 8);
    u.EndOfPackedData();
    ASSERT_EQ(u.streams.size(), 2u);
    EXPECT_TRUE(std::equal(u.streams[0].bytes.begin(), u.streams[0].bytes.end(), a.begin()));
    EXPECT_TRUE(u.streams[0].markers.empty());
    EXPECT_EQ(u.streams[1].bytes, next);
    EXPECT_TRUE(u.streams[1].markers.empty());
  }
}

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Configs, StreamState, ::testing::ValuesIn(AllConfigs()), ConfigName);

}  // namespace
