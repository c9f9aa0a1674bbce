// Damage injection: three streams are packed, the packed form of the middle
// one is changed (every byte of its data in turn, every bit of a sample,
// runs of bytes, whole byte runs and whole header records dropped, every
// bit of its stored header records and of its "CSUM" header, the record
// cut at every event and byte; the header changes once more with the
// packer's sealed headers), and the result replayed, each time in two
// splits, with the end of the packed input after it. For each change the
// middle stream is either reported damaged ("detected": a marker after it,
// or a report of input that belongs to no stream), comes back with all
// three streams exact ("harmless"), or is delivered wrong, lost, renamed
// or short without a marker ("silent"); the streams around it must come
// back exact under one header with no marker ("neighbour" counts the
// changes after which they did not), and both splits must be heard alike
// ("split").
//
// The figures go to stdout as a table per configuration, and every column
// is asserted: data changes are all detected; drops, cuts and header
// changes are each detected or harmless; no change harms a neighbour or
// is heard differently in another split. Header fields that reach the host
// and that nothing verifies unless the headers are sealed are named below
// (kUnverifiedHeaderFields) and counted apart; sealed, none is left.
//
// QCPACK_DAMAGE_STRIDE (default 61) thins the sweep over the larger middle
// stream; 1 takes every byte. QCPACK_DAMAGE_VERBOSE=1 lists every silent
// change, every harmed neighbour and every split that differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "integration/round_trip.h"

using namespace qctest;

namespace {

// Awaiting a decision: fields of the middle stream's stored header records
// that reach the host as they are, or decide how its bytes are read, and
// that nothing verifies (a header record's headerChecksum is not checked,
// and the checksum of an encrypted stream covers its stored bytes), so a
// changed bit in them is delivered without a marker. `header` is "first"
// (the stream's first header), "piece" (a later piece header) or "CSUM"
// (its checksum stream's header); `bits` selects bits of the field's
// value. Such changes are counted as "unverified", not as silent; an entry
// whose changes are all detected or harmless should leave the list.
struct UnverifiedField {
  const char* header;
  const char* field;
  uint64_t bits;
  const char* effect;
};
const UnverifiedField kUnverifiedHeaderFields[] = {
    {"first", "streamId", ~0ull, "the stream comes back exact under another identifier"},
    {"first", "fsAttributes", ~0ull, "the stream comes back exact with other fsAttributes"},
    {"first", "mediaAttributes", MEDIA_ENCRYPTED,
     "an encrypted stream that is not framed comes back as its stored pieces"},
    {"CSUM", "streamId", ~0ull, "the checksum stream comes back as a 4-byte stream of its own"},
};

// The field of the 22-byte record that holds a byte, and where it begins.
struct FieldAt {
  const char* name;
  int offset;
};
FieldAt FieldOfRecordByte(int byte) {
  if (byte < 4) return {"streamId", 0};
  if (byte < 6) return {"fsAttributes", 4};
  if (byte < 8) return {"mediaAttributes", 6};
  if (byte < 16) return {"streamLength", 8};
  if (byte < 18) return {"encryptionAlgorithm", 16};
  if (byte < 20) return {"compressionAlgorithm", 18};
  return {"headerChecksum", 20};
}

// Whether record bit `bit` of a header in role `header` is listed.
bool Unverified(const char* header, int bit) {
  const FieldAt field = FieldOfRecordByte(bit / 8);
  const uint64_t value = 1ull << (bit - 8 * field.offset);
  for (const UnverifiedField& u : kUnverifiedHeaderFields) {
    if (std::string(u.header) == header && std::string(u.field) == field.name && (u.bits & value)) {
      return true;
    }
  }
  return false;
}

enum class Outcome { kDetected, kHarmless, kSilent };

struct Tally {
  uint64_t changes = 0, detected = 0, harmless = 0, silent = 0, unverified = 0, neighbour = 0,
           split = 0;
  // A reproduction of the first of each.
  std::string firstSilent, firstNeighbour, firstSplit, firstUnverified;
};

// What one replay of a changed record gave.
struct Result {
  Outcome outcome = Outcome::kSilent;
  bool neighbourHarmed = false;
  std::string neighbourProblem;
};

// The packed stream's identifier, length, bytes and fsAttributes came back,
// with no marker.
bool Matches(const Restored& r, const Expected& e, uint16_t fs) {
  return r.header.streamId == e.id && r.markers.empty() && r.bytes == e.bytes &&
         r.header.fsAttributes == fs && (!e.checkLength || r.header.streamLength == e.length);
}

// How the record of a change ends.
enum class End {
  kWhole,      // the whole record: all three streams are expected
  kCut,        // it ends inside the middle stream or its "CSUM" stream
  kCutClean,   // it ends right after the middle stream's "CSUM" stream
};

class Damage : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    std::string missing = MissingPlugIn(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    scope.reset(new ConfigScope(GetParam()));
  }
  void TearDown() override { scope.reset(); }

  // Three streams, the middle one of `middleLength` bytes; with `sealed`,
  // the packer seals its headers.
  void Pack(uint64_t middleLength, Split split, bool sealed = false) {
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
    packed = PackCases(GetParam(), {first, middle, last}, 5, sealed);
    for (size_t i = 0; i < 3 && i < packed.firstEvent.size(); ++i) {
      fs[i] = packed.record[packed.firstEvent[i]].header.fsAttributes;
    }
  }

  // The first stream, the damaged one and the last: classifies what came
  // back. A report of input that belongs to no stream (an identifier-only
  // header and a marker) between the neighbours is the middle stream's
  // damage detected.
  Result Classify(const RecordingUnpacker& u, End end) const {
    Result res;
    const Expected& first = packed.expected[0];
    const Expected& middle = packed.expected[1];
    const Expected& last = packed.expected[2];
    const std::vector<Restored>& s = u.streams;
    size_t begin = 1, stop = s.size();
    if (!u.orphanMarkers.empty()) {
      res.neighbourHarmed = true;
      res.neighbourProblem = "marker before any stream";
    }
    if (s.empty() || !Matches(s[0], first, fs[0])) {
      res.neighbourHarmed = true;
      res.neighbourProblem = "first stream lost, wrong or marked";
      begin = 0;
    }
    if (end == End::kWhole) {
      if (stop > begin && Matches(s[stop - 1], last, fs[2])) {
        --stop;
        // Its own header before the length header (not in pieces).
        if (stop > begin && s[stop - 1].header.streamId == last.id && s[stop - 1].bytes.empty() &&
            s[stop - 1].markers.empty()) {
          --stop;
        }
      } else {
        res.neighbourHarmed = true;
        res.neighbourProblem = "last stream lost, wrong or marked";
      }
    }
    bool marked = false;
    for (size_t i = begin; i < stop; ++i) marked = marked || !s[i].markers.empty();
    if (marked) {
      res.outcome = Outcome::kDetected;
    } else if (end != End::kCut && stop - begin == 1 && Matches(s[begin], middle, fs[1])) {
      res.outcome = Outcome::kHarmless;
    }
    return res;
  }

  // Replays a changed record in two splits, each ended by the end of the
  // packed input, and counts what the first gave.
  void Count(Tally& t, const std::vector<Event>& changed, End end, const std::string& what,
             bool unverified = false) {
    ++n;
    RecordingUnpacker coalesced, random;
    ReplayToEnd(&coalesced, changed, Replay::kCoalesced, uint32_t(n));
    ReplayToEnd(&random, changed, Replay::kRandom, uint32_t(n));
    const Result r = Classify(coalesced, end);
    const std::string split = CompareTranscripts(Transcript(random), Transcript(coalesced));
    ++t.changes;
    const bool silent = r.outcome == Outcome::kSilent;
    switch (r.outcome) {
      case Outcome::kDetected: ++t.detected; break;
      case Outcome::kHarmless: ++t.harmless; break;
      case Outcome::kSilent:
        if (unverified) {
          ++t.unverified;
          if (t.firstUnverified.empty()) t.firstUnverified = what;
        } else {
          ++t.silent;
          if (t.firstSilent.empty()) t.firstSilent = what + ": " + Heard(coalesced);
        }
        break;
    }
    if (r.neighbourHarmed) {
      ++t.neighbour;
      if (t.firstNeighbour.empty()) {
        t.firstNeighbour = what + ": " + r.neighbourProblem + "; " + Heard(coalesced);
      }
    }
    if (!split.empty()) {
      ++t.split;
      if (t.firstSplit.empty()) t.firstSplit = what + ": random portions against coalesced, " + split;
    }
    static const bool verbose = EnvNumber("QCPACK_DAMAGE_VERBOSE", 0) != 0;
    if (verbose && ((silent && !unverified) || r.neighbourHarmed || !split.empty())) {
      std::printf("    %s%s%s%s\n", silent && !unverified ? "silent: " : "", what.c_str(),
                  r.neighbourHarmed ? (": " + r.neighbourProblem).c_str() : "",
                  split.empty() ? "" : (": split differs, " + split).c_str());
      std::printf("      heard: %s\n", Heard(coalesced).c_str());
    }
  }

  // The streams the host was handed, for a reproduction.
  static std::string Heard(const RecordingUnpacker& u) {
    std::ostringstream s;
    s << u.orphanMarkers.size() << " orphan marker(s);";
    for (const Restored& r : u.streams) {
      s << " " << IdText(r.header.streamId) << " fs 0x" << std::hex << r.header.fsAttributes
        << std::dec << " length " << r.header.streamLength << " with " << r.bytes.size()
        << " bytes";
      for (const QC_STREAM& m : r.markers) s << " CRPT(0x" << std::hex << m.mediaAttributes << std::dec << ")";
      s << ";";
    }
    return s.str();
  }

  void Print(const char* change, const Tally& t) {
    std::printf("| %-17s | %-10s | %-22s | %7llu | %8llu | %8llu | %6llu | %10llu | %9llu | %5llu |\n",
                GetParam().name, middleName, change, (unsigned long long)t.changes,
                (unsigned long long)t.detected, (unsigned long long)t.harmless,
                (unsigned long long)t.silent, (unsigned long long)t.unverified,
                (unsigned long long)t.neighbour, (unsigned long long)t.split);
    if (!t.firstSilent.empty()) std::printf("    first silent: %s\n", t.firstSilent.c_str());
    if (!t.firstUnverified.empty()) std::printf("    first unverified: %s\n", t.firstUnverified.c_str());
    if (!t.firstNeighbour.empty()) std::printf("    first neighbour harm: %s\n", t.firstNeighbour.c_str());
    if (!t.firstSplit.empty()) std::printf("    first split differing: %s\n", t.firstSplit.c_str());
  }

  // The baseline: the unchanged record comes back exact in both splits.
  void ExpectUnchangedRoundTrips() {
    Tally base;
    Count(base, packed.record, End::kWhole, "unchanged");
    ASSERT_EQ(base.harmless, 1u) << "the unchanged record does not round-trip: " << base.firstSilent;
    ASSERT_EQ(base.split, 0u) << base.firstSplit;
  }

  std::string EventName(size_t event) const {
    std::ostringstream s;
    s << GetParam().name << ", " << middleName << " middle stream, event " << event;
    if (packed.record[event].isHeader) {
      s << " (header " << IdText(packed.record[event].header.streamId) << ")";
    } else {
      s << " (" << packed.record[event].bytes.size() << " bytes)";
    }
    return s.str();
  }

  // Every bit of every stored header record of the middle stream and of
  // its "CSUM" header, and the firstPiece beside each record. Sealed
  // records have no unverified fields.
  void HeaderChanges(Tally& headerBits, Tally& firstPiece, bool sealed) {
    const size_t from = packed.firstEvent[1], to = packed.firstEvent[2];
    for (size_t i = from; i < to; ++i) {
      if (!packed.record[i].isHeader) continue;
      const char* role = i == from ? "first"
                         : packed.record[i].header.streamId == QC_STREAM_ID_CSUM ? "CSUM"
                                                                                 : "piece";
      for (int bit = 0; bit < QC_STREAM::kRecordSize * 8; ++bit) {
        std::vector<Event> changed = packed.record;
        unsigned char rec[QC_STREAM::kRecordSize];
        changed[i].header.WriteRecord(rec);
        rec[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
        changed[i].header.ReadRecord(rec);
        std::ostringstream what;
        what << EventName(i) << (sealed ? ", sealed," : "") << " record byte " << bit / 8 << " bit "
             << bit % 8 << " (" << role << " header, " << FieldOfRecordByte(bit / 8).name << ")";
        Count(headerBits, changed, End::kWhole, what.str(), !sealed && Unverified(role, bit));
      }
      std::vector<Event> changed = packed.record;
      changed[i].header.firstPiece ^= 1;
      Count(firstPiece, changed, End::kWhole,
            EventName(i) + (sealed ? ", sealed," : "") + " firstPiece flipped");
    }
  }

  // No silent change, no harmed neighbour, no split heard differently.
  static void ExpectNoHarm(const char* change, const Tally& t) {
    EXPECT_EQ(t.silent, 0u) << "first silent " << change << ": " << t.firstSilent;
    EXPECT_EQ(t.neighbour, 0u) << "first " << change << " harming a neighbour: " << t.firstNeighbour;
    EXPECT_EQ(t.split, 0u) << "first " << change << " heard differently: " << t.firstSplit;
  }

  // Runs every kind of change on the middle stream of three packed streams,
  // then the header changes again with sealed headers.
  void Sweep(uint64_t middleLength, Split split, const char* name, uint64_t stride) {
    middleName = name;
    SCOPED_TRACE(std::string(GetParam().name) + ", " + middleName + " middle stream");
    Pack(middleLength, split);
    ASSERT_NO_FATAL_FAILURE(ExpectUnchangedRoundTrips());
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
      s << GetParam().name << ", " << middleName << " middle stream, event " << event << " offset "
        << offset;
      return s.str();
    };

    Tally bytes, bits, drops, runDrops, pieceDrops, headerDrops, cuts, headerBits, firstPiece;
    for (const auto& p : positions) {
      std::vector<Event> changed = packed.record;
      changed[p.first].bytes[p.second] ^= 0xFF;
      Count(bytes, changed, End::kWhole, where(p.first, p.second) + " ^0xFF");
    }
    // Every bit of a sample: the first 48 positions and every 97th.
    for (size_t i = 0; i < positions.size(); ++i) {
      if (i >= 48 && i % 97 != 0) continue;
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<Event> changed = packed.record;
        changed[positions[i].first].bytes[positions[i].second] ^= static_cast<unsigned char>(1 << bit);
        Count(bits, changed, End::kWhole,
              where(positions[i].first, positions[i].second) + " bit " + std::to_string(bit));
      }
    }
    // Runs of 1, 4 and 100 bytes dropped.
    for (size_t i = 0; i < positions.size(); i += 3) {
      const auto& p = positions[i];
      for (size_t run : {1, 4, 100}) {
        std::vector<Event> changed = packed.record;
        Bytes& b = changed[p.first].bytes;
        b.erase(b.begin() + p.second, b.begin() + std::min(b.size(), p.second + run));
        Count(drops, changed, End::kWhole, where(p.first, p.second) + " drop " + std::to_string(run));
      }
    }
    // Every whole event dropped: each run of bytes as the packer handed it
    // out, each header record; and all the bytes after each header (one
    // run as the host replays them coalesced).
    for (size_t i = from; i < to; ++i) {
      std::vector<Event> changed = packed.record;
      changed.erase(changed.begin() + i);
      Count(packed.record[i].isHeader ? headerDrops : runDrops, changed, End::kWhole,
            EventName(i) + " dropped");
      if (!packed.record[i].isHeader) continue;
      size_t j = i + 1;
      while (j < to && !packed.record[j].isHeader) ++j;
      if (j == i + 1) continue;
      changed = packed.record;
      changed.erase(changed.begin() + i + 1, changed.begin() + j);
      Count(pieceDrops, changed, End::kWhole, EventName(i) + ", all its bytes dropped");
    }
    // The record cut after every event of the middle stream and its "CSUM"
    // stream, and inside every run at every position; the cut after the
    // "CSUM" stream is where the stored sequence could have ended.
    for (size_t i = from; i < to; ++i) {
      std::vector<Event> changed(packed.record.begin(), packed.record.begin() + i + 1);
      Count(cuts, changed, i + 1 == to ? End::kCutClean : End::kCut, EventName(i) + ", cut after it");
    }
    for (const auto& p : positions) {
      if (p.second == 0) continue;  // the cut after the event before
      std::vector<Event> changed(packed.record.begin(), packed.record.begin() + p.first + 1);
      changed.back().bytes.resize(p.second);
      Count(cuts, changed, End::kCut, where(p.first, p.second) + " cut");
    }
    HeaderChanges(headerBits, firstPiece, /*sealed=*/false);

    Tally sealedBits, sealedFirstPiece;
    Pack(middleLength, split, /*sealed=*/true);
    ASSERT_NO_FATAL_FAILURE(ExpectUnchangedRoundTrips());
    HeaderChanges(sealedBits, sealedFirstPiece, /*sealed=*/true);

    Print("data byte ^0xFF", bytes);
    Print("data bit (sample)", bits);
    Print("drop 1/4/100 bytes", drops);
    Print("drop a byte run", runDrops);
    Print("drop a header's bytes", pieceDrops);
    Print("drop a header record", headerDrops);
    Print("cut (end of input)", cuts);
    Print("header record bit", headerBits);
    Print("firstPiece flipped", firstPiece);
    Print("sealed: header bit", sealedBits);
    Print("sealed: firstPiece", sealedFirstPiece);

    EXPECT_EQ(bytes.detected, bytes.changes) << "first undetected byte flip: " << bytes.firstSilent;
    EXPECT_EQ(bits.detected, bits.changes) << "first undetected bit flip: " << bits.firstSilent;
    ExpectNoHarm("byte flip", bytes);
    ExpectNoHarm("bit flip", bits);
    ExpectNoHarm("drop", drops);
    ExpectNoHarm("byte run drop", runDrops);
    ExpectNoHarm("drop of a header's bytes", pieceDrops);
    ExpectNoHarm("header drop", headerDrops);
    ExpectNoHarm("cut", cuts);
    ExpectNoHarm("header bit", headerBits);
    ExpectNoHarm("firstPiece flip", firstPiece);
    ExpectNoHarm("sealed header bit", sealedBits);
    EXPECT_EQ(sealedBits.unverified, 0u);
    ExpectNoHarm("sealed firstPiece flip", sealedFirstPiece);
  }

  std::unique_ptr<ConfigScope> scope;
  PackedRecord packed;
  const char* middleName = "";
  uint16_t fs[3] = {0, 0, 0};
  uint64_t n = 0;  // changes replayed so far: the seed of each random split
};

void PrintTableHead() {
  std::printf("| %-17s | %-10s | %-22s | %7s | %8s | %8s | %6s | %10s | %9s | %5s |\n",
              "configuration", "middle", "change", "changes", "detected", "harmless", "silent",
              "unverified", "neighbour", "split");
}

// A middle stream of one piece in one Add.
TEST_P(Damage, SmallStreamInOneAdd) {
  PrintTableHead();
  Sweep(1000, Split::kOne, "1000 B", 1);
}

// A middle stream of two frames or pieces, in random Adds.
TEST_P(Damage, TwoPieceStreamInRandomAdds) {
  PrintTableHead();
  Sweep(70000, Split::kRandom, "70000 B", EnvNumber("QCPACK_DAMAGE_STRIDE", 61));
}

// A bit flip in the identifier of the damaged stream's "CSUM" header turns
// it into an ordinary stream; the damaged stream's checksum must not then
// be held against the next stream.
TEST_P(Damage, RenamedChecksumStreamDoesNotMarkTheNext) {
  Pack(1000, Split::kOne);
  size_t csum = packed.firstEvent[2];
  while (csum > packed.firstEvent[1] && !(packed.record[csum - 1].isHeader &&
                                          packed.record[csum - 1].header.streamId == QC_STREAM_ID_CSUM)) {
    --csum;
  }
  ASSERT_GT(csum, packed.firstEvent[1]) << "no checksum stream after the middle stream";
  std::vector<Event> changed = packed.record;
  changed[csum - 1].header.streamId ^= 1;  // "CSUM" -> "BSUM"
  RecordingUnpacker u;
  ReplayToEnd(&u, changed, Replay::kAsPacked);
  Result r = Classify(u, End::kWhole);
  EXPECT_FALSE(r.neighbourHarmed) << r.neighbourProblem;
}

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Configs, Damage, ::testing::ValuesIn(AllConfigs()), ConfigName);

}  // namespace
