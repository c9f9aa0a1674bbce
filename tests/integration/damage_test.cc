// Damage injection: three streams are packed, the packed form of the middle
// one is changed (every byte of its data in turn, every bit of a sample,
// every bit of its stored header records, runs dropped, the record cut
// short), and the result replayed. For each change the middle stream is
// either marked damaged, restored good, restored short (fewer bytes than
// its header announces, which the host can see), or delivered wrong
// without a marker ("silent"); and the streams around it must come back
// exact whatever happens.
//
// The figures go to stdout as a table per configuration. Every data change
// must be detected; header fields that nothing verifies are only measured.
// QCPACK_DAMAGE_STRIDE (default 61) thins the sweep over the larger middle
// stream; 1 flips every byte. QCPACK_DAMAGE_VERBOSE=1 lists every silent
// change and every harmed neighbour.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "integration/round_trip.h"

using namespace qctest;

namespace {

enum class Outcome { kDetected, kGood, kShort, kSilent };

struct Tally {
  uint64_t changes = 0, detected = 0, good = 0, shortened = 0, silent = 0, neighbour = 0;
  std::string firstSilent, firstNeighbour;  // a reproduction of each
};

// What one replay of a changed record gave.
struct Result {
  Outcome outcome = Outcome::kSilent;
  bool neighbourHarmed = false;
  std::string neighbourProblem;
};

bool Matches(const Restored& r, const Expected& e) {
  return r.header.streamId == e.id && r.markers.empty() && r.bytes == e.bytes &&
         (!e.checkLength || r.header.streamLength == e.length);
}

// The first stream, the damaged one and the last: classifies what came
// back. With `cut`, the record ended inside the middle stream and the last
// stream is not expected.
Result Classify(const RecordingUnpacker& u, const PackedRecord& packed, bool cut) {
  Result res;
  const Expected& first = packed.expected[0];
  const Expected& middle = packed.expected[1];
  const Expected& last = packed.expected[2];
  const std::vector<Restored>& s = u.streams;
  size_t begin = 1, end = s.size();
  if (!u.orphanMarkers.empty()) {
    res.neighbourHarmed = true;
    res.neighbourProblem = "marker before any stream";
  }
  if (s.empty() || !Matches(s[0], first)) {
    res.neighbourHarmed = true;
    res.neighbourProblem = "first stream lost or wrong";
    begin = 0;
  }
  if (!cut) {
    if (end > begin && Matches(s[end - 1], last)) {
      --end;
      // Its own header before the length header (not in pieces).
      if (end > begin && s[end - 1].header.streamId == last.id && s[end - 1].bytes.empty() &&
          s[end - 1].markers.empty()) {
        --end;
      }
    } else {
      res.neighbourHarmed = true;
      res.neighbourProblem = "last stream lost or wrong";
    }
  }
  bool marked = false;
  for (size_t i = begin; i < end; ++i) marked = marked || !s[i].markers.empty();
  if (marked) {
    res.outcome = Outcome::kDetected;
  } else if (end - begin == 1 && s[begin].header.streamId == middle.id) {
    const Restored& r = s[begin];
    const bool prefix = r.bytes.size() <= middle.bytes.size() &&
                        std::equal(r.bytes.begin(), r.bytes.end(), middle.bytes.begin());
    if (Matches(r, middle)) {
      res.outcome = Outcome::kGood;
    } else if (prefix && r.bytes.size() < middle.bytes.size() &&
               r.header.streamLength >= middle.length) {
      res.outcome = Outcome::kShort;
    }
  } else if (cut && end == begin) {
    res.outcome = Outcome::kShort;  // cut before anything of it: nothing came
  }
  return res;
}

class Damage : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    std::string missing = MissingPlugIn(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    scope.reset(new ConfigScope(GetParam()));
  }
  void TearDown() override { scope.reset(); }

  // Three streams, the middle one of `middleLength` bytes.
  PackedRecord Pack(uint64_t middleLength, Split split) {
    StreamCase first;
    first.length = 300;
    first.text = true;
    first.seed = 1;
    StreamCase middle;
    middle.length = middleLength;
    middle.text = true;
    middle.split = split;
    middle.seed = 2;
    StreamCase last;
    last.kind = Kind::kEmbedded;
    last.length = 200;
    last.text = true;
    last.seed = 3;
    return PackCases(GetParam(), {first, middle, last}, 5);
  }

  void Count(Tally& t, const std::vector<Event>& changed, const PackedRecord& packed, bool cut,
             Replay replay, uint32_t seed, const std::string& what) {
    RecordingUnpacker u;
    ReplayInto(&u, changed, replay, seed);
    Result r = Classify(u, packed, cut);
    ++t.changes;
    switch (r.outcome) {
      case Outcome::kDetected: ++t.detected; break;
      case Outcome::kGood: ++t.good; break;
      case Outcome::kShort: ++t.shortened; break;
      case Outcome::kSilent:
        ++t.silent;
        if (t.firstSilent.empty()) t.firstSilent = what + ", replay " + ReplayName(replay);
        break;
    }
    static const bool verbose = EnvNumber("QCPACK_DAMAGE_VERBOSE", 0) != 0;
    if (verbose && (r.neighbourHarmed || r.outcome == Outcome::kSilent)) {
      std::printf("    %s%s, replay %s%s\n", r.outcome == Outcome::kSilent ? "silent: " : "",
                  what.c_str(), ReplayName(replay),
                  r.neighbourHarmed ? (": " + r.neighbourProblem).c_str() : "");
    }
    if (r.neighbourHarmed) {
      ++t.neighbour;
      if (t.firstNeighbour.empty()) {
        t.firstNeighbour = what + ", replay " + ReplayName(replay) + ": " + r.neighbourProblem;
      }
    }
  }

  void Print(const char* middle, const char* change, const Tally& t) {
    std::printf("| %-17s | %-10s | %-22s | %7llu | %8llu | %5llu | %5llu | %6llu | %9llu |\n",
                GetParam().name, middle, change, (unsigned long long)t.changes,
                (unsigned long long)t.detected, (unsigned long long)t.good,
                (unsigned long long)t.shortened, (unsigned long long)t.silent,
                (unsigned long long)t.neighbour);
    if (!t.firstSilent.empty()) std::printf("    first silent: %s\n", t.firstSilent.c_str());
    if (!t.firstNeighbour.empty()) std::printf("    first neighbour harm: %s\n", t.firstNeighbour.c_str());
  }

  // Runs every kind of change on the middle stream of the record.
  void Sweep(const PackedRecord& packed, const char* middleName, uint64_t stride) {
    const size_t from = packed.firstEvent[1], to = packed.firstEvent[2];
    // Data positions of the middle stream (its pieces and its "CSUM").
    std::vector<std::pair<size_t, size_t>> positions;
    for (size_t i = from; i < to; ++i) {
      const Event& e = packed.record[i];
      if (e.isHeader) continue;
      for (size_t k = 0; k < e.bytes.size(); ++k) {
        // Thinned: the start and end of every run (frame headers, counts,
        // tags) in full, the rest every `stride` bytes.
        if (stride > 1 && k >= 64 && k + 32 < e.bytes.size() && k % stride != 0) continue;
        positions.push_back({i, k});
      }
    }
    auto where = [&](size_t event, size_t offset) {
      std::ostringstream s;
      s << middleName << " middle stream, event " << event << " offset " << offset;
      return s.str();
    };
    auto replayFor = [](uint64_t n) { return n % 2 ? Replay::kRandom : Replay::kCoalesced; };

    Tally bytes, bits, drops, cuts, headerBits, firstPiece;
    uint64_t n = 0;
    for (const auto& p : positions) {
      std::vector<Event> changed = packed.record;
      changed[p.first].bytes[p.second] ^= 0xFF;
      ++n;
      Count(bytes, changed, packed, false, replayFor(n), uint32_t(n), where(p.first, p.second) + " ^0xFF");
    }
    // Every bit of a sample: the first 48 positions and every 97th.
    for (size_t i = 0; i < positions.size(); ++i) {
      if (i >= 48 && i % 97 != 0) continue;
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<Event> changed = packed.record;
        changed[positions[i].first].bytes[positions[i].second] ^= static_cast<unsigned char>(1 << bit);
        ++n;
        Count(bits, changed, packed, false, replayFor(n), uint32_t(n),
              where(positions[i].first, positions[i].second) + " bit " + std::to_string(bit));
      }
    }
    // Runs of 1, 4 and 100 bytes dropped, and the record cut short.
    for (size_t i = 0; i < positions.size(); i += 3) {
      const auto& p = positions[i];
      for (size_t run : {1, 4, 100}) {
        std::vector<Event> changed = packed.record;
        Bytes& b = changed[p.first].bytes;
        b.erase(b.begin() + p.second, b.begin() + std::min(b.size(), p.second + run));
        ++n;
        Count(drops, changed, packed, false, replayFor(n), uint32_t(n),
              where(p.first, p.second) + " drop " + std::to_string(run));
      }
      std::vector<Event> changed(packed.record.begin(), packed.record.begin() + p.first + 1);
      changed.back().bytes.resize(p.second);
      ++n;
      Count(cuts, changed, packed, true, replayFor(n), uint32_t(n), where(p.first, p.second) + " cut");
    }
    // Every bit of every stored header record of the middle stream, and
    // its firstPiece beside the record.
    for (size_t i = from; i < to; ++i) {
      if (!packed.record[i].isHeader) continue;
      for (int bit = 0; bit < QC_STREAM::kRecordSize * 8; ++bit) {
        std::vector<Event> changed = packed.record;
        unsigned char rec[QC_STREAM::kRecordSize];
        changed[i].header.WriteRecord(rec);
        rec[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
        changed[i].header.ReadRecord(rec);
        ++n;
        std::ostringstream what;
        what << middleName << " middle stream, header event " << i << " record byte " << bit / 8
             << " bit " << bit % 8;
        Count(headerBits, changed, packed, false, replayFor(n), uint32_t(n), what.str());
      }
      std::vector<Event> changed = packed.record;
      changed[i].header.firstPiece ^= 1;
      ++n;
      Count(firstPiece, changed, packed, false, replayFor(n), uint32_t(n),
            where(i, 0) + " firstPiece flipped");
    }
    // One unchanged replay first: the baseline must be good.
    {
      Tally base;
      Count(base, packed.record, packed, false, Replay::kCoalesced, 1, "unchanged");
      ASSERT_EQ(base.good, 1u) << "the unchanged record does not round-trip";
    }

    Print(middleName, "data byte ^0xFF", bytes);
    Print(middleName, "data bit (sample)", bits);
    Print(middleName, "drop 1/4/100 bytes", drops);
    Print(middleName, "cut short", cuts);
    Print(middleName, "header record bit", headerBits);
    Print(middleName, "firstPiece flipped", firstPiece);

    SCOPED_TRACE(std::string(GetParam().name) + ", " + middleName + " middle stream");
    EXPECT_EQ(bytes.detected, bytes.changes) << "first undetected byte flip: " << bytes.firstSilent;
    EXPECT_EQ(bits.detected, bits.changes) << "first undetected bit flip: " << bits.firstSilent;
    // Header records: measured above; the one known way they reach the
    // next stream has its own test (RenamedChecksumStreamDoesNotMarkTheNext).
    for (const Tally* t : {&bytes, &bits, &drops, &cuts}) {
      EXPECT_EQ(t->neighbour, 0u) << t->firstNeighbour;
    }
  }

  std::unique_ptr<ConfigScope> scope;
};

void PrintTableHead() {
  std::printf("| %-17s | %-10s | %-22s | %7s | %8s | %5s | %5s | %6s | %9s |\n", "configuration",
              "middle", "change", "changes", "detected", "good", "short", "silent", "neighbour");
}

// A middle stream of one piece in one Add.
TEST_P(Damage, SmallStreamInOneAdd) {
  PrintTableHead();
  Sweep(Pack(1000, Split::kOne), "1000 B", 1);
}

// A middle stream of two frames or pieces, in random Adds.
TEST_P(Damage, TwoPieceStreamInRandomAdds) {
  PrintTableHead();
  Sweep(Pack(70000, Split::kRandom), "70000 B", EnvNumber("QCPACK_DAMAGE_STRIDE", 61));
}

// A bit flip in the identifier of the damaged stream's "CSUM" header turns
// it into an ordinary stream; the damaged stream's checksum must not then
// be held against the next stream.
TEST_P(Damage, RenamedChecksumStreamDoesNotMarkTheNext) {
  PackedRecord packed = Pack(1000, Split::kOne);
  size_t csum = packed.firstEvent[2];
  while (csum > packed.firstEvent[1] && !(packed.record[csum - 1].isHeader &&
                                          packed.record[csum - 1].header.streamId == QC_STREAM_ID_CSUM)) {
    --csum;
  }
  ASSERT_GT(csum, packed.firstEvent[1]) << "no checksum stream after the middle stream";
  std::vector<Event> changed = packed.record;
  changed[csum - 1].header.streamId ^= 1;  // "CSUM" -> "BSUM"
  RecordingUnpacker u;
  ReplayInto(&u, changed, Replay::kAsPacked);
  Result r = Classify(u, packed, false);
  EXPECT_FALSE(r.neighbourHarmed) << r.neighbourProblem;
}

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Configs, Damage, ::testing::ValuesIn(AllConfigs()), ConfigName);

}  // namespace
