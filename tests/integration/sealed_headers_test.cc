// Sealed headers: with the packer's SealHeaders on, every single-bit change
// of every stored header record (the sealing bit itself aside) is reported
// or harmless, in every configuration and split, and never costs another
// stream. With it off, the packer's output is as it always was.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "integration/round_trip.h"

using namespace qctest;

namespace {

struct Sealed {
  std::vector<Event> record;
  std::vector<Bytes> plain;
  std::vector<size_t> owner;  // per event: the stream (0, 1, 2) it belongs to
};

Sealed PackThree(const Config& config, bool seal) {
  Sealed out;
  RecordingPacker p;
  EXPECT_EQ(p.InitQCStreamPacker(config.compression, config.encryption, PackingKeyText(config), nullptr), 0);
  p.SealHeaders(seal);
  const char* ids[] = {"FRST", "MIDL", "LAST"};
  const uint64_t lengths[] = {300, 70000, 200};
  for (int i = 0; i < 3; ++i) {
    Bytes data = TextBytes(lengths[i], 10 + i);
    QC_STREAM h = MakeHeader("XXXX", data.size());
    std::memcpy(&h.streamId, ids[i], 4);
    PackStream(&p, h, data, i == 1 ? std::vector<size_t>{30000, 20000} : std::vector<size_t>{});
    out.plain.push_back(data);
    out.owner.resize(p.events.size(), i);
  }
  out.record = p.events;
  return out;
}

class SealedHeaders : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    std::string missing = MissingPlugIn(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (GetParam().throttle) GTEST_SKIP() << "the throttle changes no header";
    scope.reset(new ConfigScope(GetParam()));
  }
  void TearDown() override { scope.reset(); }
  std::unique_ptr<ConfigScope> scope;
};

// Empty when stream `changed` was reported or came back exact and the two
// others came back exact and unmarked; otherwise what went wrong.
std::string Judge(const RecordingUnpacker& u, const Sealed& s, size_t changed) {
  std::ostringstream why;
  const uint32_t ids[] = {QCStreamIdOf("FRST"), QCStreamIdOf("MIDL"), QCStreamIdOf("LAST")};
  size_t at = 0;
  bool marked = !u.orphanMarkers.empty();
  for (size_t k = 0; k < 3; ++k) {
    const bool exact = at < u.streams.size() && u.streams[at].header.streamId == ids[k] &&
                       u.streams[at].bytes == s.plain[k] && u.streams[at].markers.empty();
    if (k != changed) {
      if (!exact) why << "stream " << k << " harmed; ";
      ++at;
      continue;
    }
    // The changed stream: everything up to the next neighbour is what
    // became of it; it is exact alone, or something there carries a marker.
    const size_t end = k == 2 ? u.streams.size() : u.streams.size() - (2 - k);
    const bool alone = end == at + 1;
    for (; at < end; ++at) marked = marked || !u.streams[at].markers.empty();
    if (!(exact && alone) && !marked) why << "stream " << k << " changed without a marker; ";
  }
  if (at != u.streams.size()) why << u.streams.size() << " streams came back; ";
  return why.str();
}

TEST_P(SealedHeaders, EverySingleBitChangeOfAHeaderIsReportedOrHarmless) {
  const Sealed s = PackThree(GetParam(), /*seal=*/true);
  {
    RecordingUnpacker u;
    ReplayInto(&u, s.record, Replay::kAsPacked);
    u.EndOfPackedData();
    ASSERT_EQ(Judge(u, s, 3), "");
    for (const Restored& r : u.streams) EXPECT_EQ(r.header.mediaAttributes & MEDIA_SEALED, 0);
  }
  uint64_t changes = 0;
  for (size_t e = 0; e < s.record.size(); ++e) {
    if (!s.record[e].isHeader) continue;
    unsigned char rec[QC_STREAM::kRecordSize];
    s.record[e].header.WriteRecord(rec);
    for (int bit = 0; bit < QC_STREAM::kRecordSize * 8; ++bit) {
      if (bit / 8 == 6 && (1u << (bit % 8)) == (MEDIA_SEALED & 0xFF)) continue;  // the seal itself
      std::vector<Event> changed = s.record;
      unsigned char flipped[QC_STREAM::kRecordSize];
      std::memcpy(flipped, rec, sizeof flipped);
      flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      changed[e].header.ReadRecord(flipped);
      for (Replay replay : {Replay::kCoalesced, Replay::kRandom}) {
        RecordingUnpacker u;
        ReplayInto(&u, changed, replay, static_cast<uint32_t>(bit + 1));
        u.EndOfPackedData();
        const std::string problem = Judge(u, s, s.owner[e]);
        ASSERT_EQ(problem, "") << GetParam().name << ": event " << e << " record bit " << bit << ", "
                               << ReplayName(replay);
      }
      ++changes;
    }
  }
  EXPECT_GT(changes, 0u);
}

// Sealing off: nothing of it in the output. Without a cipher the output is
// deterministic and must equal, record for record, what a packer that never
// heard of sealing makes; with sealing on only the seal bit and the header
// checksum differ.
TEST_P(SealedHeaders, SealingOffLeavesTheOutputAsItWas) {
  const Sealed off = PackThree(GetParam(), false), on = PackThree(GetParam(), true);
  ASSERT_EQ(off.record.size(), on.record.size());
  for (size_t e = 0; e < off.record.size(); ++e) {
    ASSERT_EQ(off.record[e].isHeader, on.record[e].isHeader);
    if (!off.record[e].isHeader) {
      if (GetParam().encryption == 0) {
        EXPECT_EQ(off.record[e].bytes, on.record[e].bytes) << e;
      }
      continue;
    }
    const QC_STREAM& a = off.record[e].header;
    const QC_STREAM& b = on.record[e].header;
    EXPECT_EQ(a.mediaAttributes & MEDIA_SEALED, 0);
    EXPECT_EQ(b.mediaAttributes & MEDIA_SEALED, MEDIA_SEALED);
    EXPECT_EQ(b.headerChecksum, b.ComputeHeaderChecksum());
    EXPECT_EQ(a.streamId, b.streamId);
    EXPECT_EQ(a.streamLength, b.streamLength);
    EXPECT_EQ(a.mediaAttributes, b.mediaAttributes & ~MEDIA_SEALED);
    EXPECT_EQ(a.firstPiece, b.firstPiece);
  }
}

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Configs, SealedHeaders, ::testing::ValuesIn(AllConfigs()), ConfigName);

}  // namespace
