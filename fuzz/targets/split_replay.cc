// Fuzz target: splitting independence. One program (the unpacker target's
// input) is replayed into two unpackers whose byte runs are cut into calls
// in two different ways, down to one byte per call, each replay ended by
// EndOfPackedData; both must hand out the same headers (the 22-byte record
// and firstPiece), the same bytes under each header and the same damage
// markers.
//
// Input: two splittings, each a code byte and a 32-bit seed (see
// SplitterFor), then the program.
#include <memory>

#include "fuzz/fuzz_support.h"

namespace qcfuzz {
namespace split_replay_target {

// Records every callback; bytes join the header that came last.
class RecordingUnpacker : public QCStreamUnpacker {
 public:
  explicit RecordingUnpacker(UnpackedLog* log) : log_(log) { InitQCStreamUnpacker(); }
  void UnpackedHeader(QC_STREAM* header) override {
    QCFUZZ_CHECK(header != nullptr);
    if (TraceEnabled()) {
      std::fprintf(stderr, "  UnpackedHeader id=%08x media=%04x length=%llu first=%d\n", header->streamId,
                   header->mediaAttributes, static_cast<unsigned long long>(header->streamLength),
                   header->firstPiece);
    }
    UnpackedRecord r;
    header->WriteRecord(r.record);
    r.firstPiece = header->firstPiece;
    log_->headers.push_back(std::move(r));
  }
  void UnpackedData(unsigned char* data, unsigned long length) override {
    if (TraceEnabled()) std::fprintf(stderr, "  UnpackedData %lu\n", length);
    QCFUZZ_CHECK(data != nullptr && length != 0);
    Bytes& to = log_->headers.empty() ? log_->before : log_->headers.back().bytes;
    to.insert(to.end(), data, data + length);
  }

 private:
  UnpackedLog* log_;
};

// A small generator of its own, so a seed means the same cuts everywhere.
class SplitRandom {
 public:
  explicit SplitRandom(uint32_t seed) : state_(uint64_t(seed) * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 16);
  }

 private:
  uint64_t state_;
};

}  // namespace split_replay_target

Splitter SplitterFor(uint8_t code, uint32_t seed) {
  switch (code & 3) {
    case 0:
      return [](size_t left) { return left; };
    case 1:
      return [](size_t) { return size_t(1); };
    default: {
      const size_t most = (code & 3) == 2 ? 16 : size_t(1) << (1 + (code >> 2) % 16);
      auto random = std::make_shared<split_replay_target::SplitRandom>(seed);
      return [random, most](size_t left) {
        const size_t k = 1 + random->Next() % most;
        return k < left ? k : left;
      };
    }
  }
}

void ReplaySplit(const uint8_t* program, size_t size, const Splitter& split, UnpackedLog* log,
                 size_t maxCallsPerRun) {
  split_replay_target::RecordingUnpacker u(log);
  Reader in(program, size);
  // The bytes since the last header or reset, delivered when the next one
  // comes (or the program ends), in the splitter's cuts. The run is moved
  // to a buffer of exactly its length first, so an overread is caught.
  Bytes run;
  auto flush = [&] {
    if (run.empty()) return;
    Bytes exact(run.begin(), run.end());
    run.clear();
    size_t calls = 0;
    for (size_t i = 0; i < exact.size();) {
      size_t k = ++calls == maxCallsPerRun ? exact.size() - i : split(exact.size() - i);
      if (k == 0 || k > exact.size() - i) k = exact.size() - i;
      if (TraceEnabled()) std::fprintf(stderr, "PackedData(bytes) %zu\n", k);
      u.PackedData(exact.data() + i, k);
      i += k;
    }
  };
  while (!in.Empty()) {
    ProgramOp op;
    ReadOp(&in, &op);
    switch (op.kind) {
      case kOpHeader:
      case kOpSealedHeader:
        flush();
        if (TraceEnabled()) TraceHeaderIn(op.header);
        u.PackedData(&op.header);
        break;
      case kOpBytes:
        run.insert(run.end(), op.bytes, op.bytes + op.length);
        break;
      case kOpReset:
        flush();
        if (TraceEnabled()) std::fprintf(stderr, "ResetQCStreamUnpacker\n");
        u.ResetQCStreamUnpacker();
        break;
    }
  }
  flush();
  if (TraceEnabled()) std::fprintf(stderr, "EndOfPackedData\n");
  u.EndOfPackedData();
}

namespace split_replay_target {

std::string Describe(const UnpackedRecord& r) {
  QC_STREAM h;
  h.ReadRecord(r.record);
  char text[160];
  std::snprintf(text, sizeof text, "id %08x media %04x length %llu enc %u cmp %u check %04x first %d, %zu bytes",
                h.streamId, h.mediaAttributes, static_cast<unsigned long long>(h.streamLength),
                h.encryptionAlgorithm, h.compressionAlgorithm, h.headerChecksum, r.firstPiece, r.bytes.size());
  return text;
}

}  // namespace split_replay_target

std::string FirstDifference(const UnpackedLog& a, const UnpackedLog& b) {
  using split_replay_target::Describe;
  if (a.before != b.before) {
    return "bytes before any header: " + std::to_string(a.before.size()) + " against " +
           std::to_string(b.before.size());
  }
  const size_t n = a.headers.size() < b.headers.size() ? a.headers.size() : b.headers.size();
  for (size_t i = 0; i < n; ++i) {
    const UnpackedRecord& x = a.headers[i];
    const UnpackedRecord& y = b.headers[i];
    if (std::memcmp(x.record, y.record, sizeof x.record) != 0 || x.firstPiece != y.firstPiece ||
        x.bytes != y.bytes) {
      std::string what = "header " + std::to_string(i) + ": " + Describe(x) + " against " + Describe(y);
      if (x.bytes != y.bytes) {
        size_t d = 0;
        while (d < x.bytes.size() && d < y.bytes.size() && x.bytes[d] == y.bytes[d]) ++d;
        what += " (bytes part at " + std::to_string(d) + ")";
      }
      return what;
    }
  }
  if (a.headers.size() != b.headers.size()) {
    const bool aLonger = a.headers.size() > b.headers.size();
    const UnpackedRecord& extra = aLonger ? a.headers[n] : b.headers[n];
    return std::to_string(a.headers.size()) + " headers against " + std::to_string(b.headers.size()) +
           "; the first extra one (" + (aLonger ? "first" : "second") + " replay): " + Describe(extra);
  }
  return std::string();
}

// Each call of a byte run goes through the whole unpacker, about two
// microseconds here: a 6 KB program one byte at a time took ten times as
// long as any other input. So the fuzz target cuts each run in at most
// this many calls, the last taking what is left; a cut deep in a long run
// is reached by a program whose run begins nearer to it (a header or a
// reset starts a new run). The property test over the committed inputs
// has no such bound.
constexpr size_t kFuzzCallsPerRun = 160;

int FuzzSplitReplay(const uint8_t* data, size_t size) {
  EnsureFuzzKey();
  Reader in(data, size);
  const uint8_t codeA = in.U8();
  const uint32_t seedA = in.U32();
  const uint8_t codeB = in.U8();
  const uint32_t seedB = in.U32();
  size_t programSize = 0;
  const uint8_t* program = in.Rest(&programSize);
  UnpackedLog a, b;
  if (TraceEnabled()) std::fprintf(stderr, "first replay: splitting %u seed %u\n", codeA, seedA);
  ReplaySplit(program, programSize, SplitterFor(codeA, seedA), &a, kFuzzCallsPerRun);
  if (TraceEnabled()) std::fprintf(stderr, "second replay: splitting %u seed %u\n", codeB, seedB);
  ReplaySplit(program, programSize, SplitterFor(codeB, seedB), &b, kFuzzCallsPerRun);
  const std::string difference = FirstDifference(a, b);
  if (!difference.empty()) {
    std::fprintf(stderr, "split replay: %s\n", difference.c_str());
    Fail("two splittings of the same program give the same output");
  }
  return 0;
}

}  // namespace qcfuzz
