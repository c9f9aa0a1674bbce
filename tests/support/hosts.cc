/*
 * Records a packer's callbacks as events, feeds such a record back into an unpacker in a chosen
 * portioning, and sorts what the unpacker restores into streams. Data can thus run from PackStream
 * through a RecordingPacker's events and ReplayInto to a RecordingUnpacker's streams, to be
 * compared with the input. Portions and test data are drawn from generators seeded by the caller,
 * so a failing run can be repeated.
 */
#include "support/hosts.h"

#include <algorithm>
#include <random>

namespace qctest {

void RecordingPacker::PackedBytes(unsigned char* data, unsigned long length) {
  Event e;
  e.bytes.assign(data, data + length);
  events.push_back(std::move(e));
  pointers.push_back(data);
}

void RecordingPacker::PackedHeader(QC_STREAM* header) {
  Event e;
  e.isHeader = true;
  e.header.CopyFrom(header);
  e.header.firstPiece = header->firstPiece;
  events.push_back(std::move(e));
}

void RecordingUnpacker::UnpackedHeader(QC_STREAM* header) {
  Event e;
  e.isHeader = true;
  e.header.CopyFrom(header);
  events.push_back(e);
  if (header->streamId == QC_STREAM_ID_CRPT) {
    if (streams.empty()) {
      orphanMarkers.push_back(e.header);
    } else {
      streams.back().markers.push_back(e.header);
    }
    return;
  }
  Restored r;
  r.header.CopyFrom(header);
  streams.push_back(std::move(r));
}

void RecordingUnpacker::UnpackedData(unsigned char* data, unsigned long length) {
  Event e;
  e.bytes.assign(data, data + length);
  events.push_back(e);
  if (streams.empty()) streams.emplace_back();  // bytes without a header: visible to tests
  streams.back().bytes.insert(streams.back().bytes.end(), data, data + length);
}

size_t RecordingUnpacker::MarkerCount() const {
  size_t n = orphanMarkers.size();
  for (const auto& s : streams) n += s.markers.size();
  return n;
}

const char* ReplayName(Replay replay) {
  switch (replay) {
    case Replay::kAsPacked: return "as-packed";
    case Replay::kCoalesced: return "coalesced";
    case Replay::kOneByte: return "one-byte";
    case Replay::kRandom: return "random";
  }
  return "?";
}

namespace {
// Cuts the run into calls and empties it, so that the next header starts a new run. A random
// portion is 1 to 9000 bytes, capped by what is left: for 10000 bytes, draws of 6000 and 5000 give
// calls of 6000 and 4000. An empty run makes no call.
void FeedBytes(QCStreamUnpacker* u, Bytes& run, Replay replay, std::mt19937& rng) {
  size_t i = 0;
  while (i < run.size()) {
    size_t n = run.size() - i;
    if (replay == Replay::kOneByte) n = 1;
    if (replay == Replay::kRandom) n = std::min(n, size_t(1 + rng() % 9000));
    u->PackedData(run.data() + i, n);
    i += n;
  }
  run.clear();
}
}  // namespace

void ReplayInto(QCStreamUnpacker* unpacker, const std::vector<Event>& record, Replay replay,
                uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes run;
  for (const Event& e : record) {
    if (e.isHeader) {
      // Bytes gathered so far must go out before the header, or they would land in the wrong
      // stream.
      FeedBytes(unpacker, run, replay, rng);
      QC_STREAM h;
      h.CopyFrom(&e.header);
      unpacker->PackedData(&h);
      continue;
    }
    if (replay == Replay::kAsPacked) {
      // The unpacker gets a copy, so the same record can be replayed again unchanged.
      Bytes copy = e.bytes;
      unpacker->PackedData(copy.data(), copy.size());
    } else {
      run.insert(run.end(), e.bytes.begin(), e.bytes.end());
    }
  }
  FeedBytes(unpacker, run, replay, rng);
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

Bytes TextBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"stream ", "frame ", "piece ", "header ", "packed ",
                                "checksum ", "the ", "of ", "and ", "\n"};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const char* w = words[rng() % 10];
    while (*w && b.size() < n) b.push_back(static_cast<unsigned char>(*w++));
  }
  return b;
}

QC_STREAM MakeHeader(const char* id, uint64_t length, uint16_t media, uint16_t fs) {
  QC_STREAM h;
  // The first character goes into the lowest byte: "CRPT" gives 0x54505243. The uint8_t casts keep
  // characters above 127 from being sign-extended over the other bytes.
  h.streamId = uint32_t(uint8_t(id[0])) | uint32_t(uint8_t(id[1])) << 8 |
               uint32_t(uint8_t(id[2])) << 16 | uint32_t(uint8_t(id[3])) << 24;
  h.streamLength = length;
  h.mediaAttributes = media;
  h.fsAttributes = fs;
  h.firstPiece = 1;
  return h;
}

void PackStream(QCStreamPacker* packer, QC_STREAM header, const Bytes& data,
                const std::vector<size_t>& adds) {
  packer->Start(&header);
  Bytes copy = data;  // the packer reads the host's buffer in place
  size_t at = 0;
  // Sizes past the end are cut: 10 bytes with sizes {4, 0, 20} become Adds of 4, 0 and 6. Empty
  // data makes no Add at all.
  for (size_t n : adds) {
    if (at >= copy.size()) break;
    n = std::min(n, copy.size() - at);
    packer->Add(copy.data() + at, n);
    at += n;
  }
  if (at < copy.size()) packer->Add(copy.data() + at, copy.size() - at);
}

}  // namespace qctest
