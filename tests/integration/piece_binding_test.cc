// Encrypted pieces are bound to their stream and their place in it: a piece
// moved, repeated, dropped, cut off, or taken from another stream or packer
// is damage of its stream, even when whoever changed the stored record
// recomputed the stream's "CSUM" value to match, and the streams around it
// come back exact.
#include <gtest/gtest.h>

#include <functional>

#include "integration/round_trip.h"
#include "records/xor_checksum.h"

using namespace qctest;

namespace {

// The stored runs of one stream in a record: its first header, the pieces
// that follow it (each a 4-byte count run and a data run), and its "CSUM"
// stream's header.
struct StreamRuns {
  size_t header = 0;
  std::vector<std::pair<size_t, size_t>> pieces;  // (count run, data run)
  size_t checksumHeader = 0;
};

StreamRuns FindRuns(const std::vector<Event>& record, uint32_t id) {
  StreamRuns runs;
  size_t i = 0;
  while (i < record.size() && !(record[i].isHeader && record[i].header.streamId == id)) ++i;
  runs.header = i;
  for (++i; i < record.size() && !record[i].isHeader; i += 2) {
    EXPECT_EQ(record[i].bytes.size(), 4u);
    runs.pieces.emplace_back(i, i + 1);
  }
  runs.checksumHeader = i;
  return runs;
}

// Rewrites the "CSUM" value of the stream whose header is at `header` to
// the XOR of its stored bytes as they now stand.
void FixChecksum(std::vector<Event>& record, size_t header) {
  QCXorChecksum sum;
  size_t i = header + 1;
  for (; i < record.size() && !record[i].isHeader; ++i) sum.Update(record[i].bytes.data(), record[i].bytes.size());
  ASSERT_LT(i + 1, record.size());
  ASSERT_EQ(record[i].header.streamId, QC_STREAM_ID_CSUM);
  Bytes& stored = record[i + 1].bytes;
  ASSERT_EQ(stored.size(), 4u);
  for (int k = 0; k < 4; ++k) stored[k] = static_cast<unsigned char>(sum.value >> (8 * k));
}

class PieceBinding : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    std::string missing = MissingPlugIn(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (GetParam().encryption == 0 || GetParam().throttle) GTEST_SKIP() << "no cipher";
    scope.reset(new ConfigScope(GetParam()));
  }
  void TearDown() override { scope.reset(); }

  // Before, the stream to change, after; and a twin of the middle stream
  // (same length) packed by the same packer or by another one.
  std::vector<Event> Pack(RecordingPacker& p, const char (&id)[5], const Bytes& middle) {
    EXPECT_EQ(p.InitQCStreamPacker(GetParam().compression, GetParam().encryption, PackingKeyText(GetParam()),
                                   nullptr),
              0);
    PackStream(&p, MakeHeader("BFOR", before.size()), before);
    PackStream(&p, MakeHeader(id, middle.size()), middle);
    PackStream(&p, MakeHeader("AFTR", after.size()), after);
    return p.events;
  }

  std::unique_ptr<ConfigScope> scope;
  Bytes before = TextBytes(5000, 1), after = TextBytes(7000, 2);
};

TEST_P(PieceBinding, EveryMovedPieceIsDamageOfItsStream) {
  // Random bytes: every piece is a full cipher buffer, of one length, so a
  // swap keeps the XOR checksum as it was.
  const Bytes middle = RandomBytes(5 * 65535 + 1000, 3), twin = RandomBytes(middle.size(), 4);
  RecordingPacker p, other;
  const std::vector<Event> record = Pack(p, "MIDL", middle);
  PackStream(&p, MakeHeader("TWIN", twin.size()), twin);
  const std::vector<Event> withTwin = p.events;
  const std::vector<Event> otherRecord = Pack(other, "MIDL", twin);
  const StreamRuns runs = FindRuns(record, QCStreamIdOf("MIDL"));
  ASSERT_GE(runs.pieces.size(), 5u);
  const StreamRuns twinRuns = FindRuns(withTwin, QCStreamIdOf("TWIN"));
  const StreamRuns otherRuns = FindRuns(otherRecord, QCStreamIdOf("MIDL"));

  using Change = std::function<void(std::vector<Event>&)>;
  auto piece = [](const std::vector<Event>& r, const std::pair<size_t, size_t>& at) {
    return std::vector<Event>{r[at.first], r[at.second]};
  };
  auto replace = [&](std::vector<Event>& r, size_t n, const std::vector<Event>& with) {
    r[runs.pieces[n].first] = with[0];
    r[runs.pieces[n].second] = with[1];
  };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"swap two pieces",
       [&](std::vector<Event>& r) {
         std::vector<Event> one = piece(r, runs.pieces[1]), two = piece(r, runs.pieces[2]);
         replace(r, 1, two);
         replace(r, 2, one);
       }},
      {"repeat a piece",
       [&](std::vector<Event>& r) {
         std::vector<Event> one = piece(r, runs.pieces[1]);
         r.insert(r.begin() + runs.pieces[1].second + 1, one.begin(), one.end());
       }},
      {"drop a middle piece",
       [&](std::vector<Event>& r) {
         r.erase(r.begin() + runs.pieces[2].first, r.begin() + runs.pieces[2].second + 1);
       }},
      {"cut after three pieces",
       [&](std::vector<Event>& r) {
         r.erase(r.begin() + runs.pieces[3].first, r.begin() + runs.checksumHeader);
       }},
      {"a piece of another stream of the packer",
       [&](std::vector<Event>& r) { replace(r, 2, piece(withTwin, twinRuns.pieces[2])); }},
      {"a piece of another packer",
       [&](std::vector<Event>& r) { replace(r, 2, piece(otherRecord, otherRuns.pieces[2])); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> changed = record;
    c.change(changed);
    FixChecksum(changed, runs.header);
    for (Replay replay : {Replay::kAsPacked, Replay::kRandom}) {
      SCOPED_TRACE(ReplayName(replay));
      RecordingUnpacker u;
      ReplayInto(&u, changed, replay);
      u.EndOfPackedData();
      ASSERT_EQ(u.streams.size(), 3u);
      EXPECT_EQ(u.streams[0].bytes, before);
      EXPECT_TRUE(u.streams[0].markers.empty());
      EXPECT_EQ(u.streams[1].markers.size(), 1u);
      EXPECT_TRUE(std::equal(u.streams[1].bytes.begin(), u.streams[1].bytes.end(), middle.begin()) &&
                  u.streams[1].bytes.size() < middle.size())
          << "restored " << u.streams[1].bytes.size() << " bytes";
      EXPECT_EQ(u.streams[2].bytes, after);
      EXPECT_TRUE(u.streams[2].markers.empty());
    }
  }
  // The record as packed comes back whole.
  RecordingUnpacker u;
  ReplayInto(&u, record, Replay::kAsPacked);
  u.EndOfPackedData();
  ASSERT_EQ(u.streams.size(), 3u);
  EXPECT_EQ(u.streams[1].bytes, middle);
  EXPECT_EQ(u.MarkerCount(), 0u);
}

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Configs, PieceBinding, ::testing::ValuesIn(AllConfigs()), ConfigName);

}  // namespace
