// Shared pieces of the fuzz targets: reading parameters off the input,
// the unpacking host that checks every callback, and the encoding of
// packed output as a "program" for the unpacker targets.
//
// Every target is a plain function `int Name(const uint8_t*, size_t)`.
// fuzz/libfuzzer_main.cc turns one of them into LLVMFuzzerTestOneInput;
// tests/integration/fuzz_replay_test.cc runs all of them over the committed
// corpora and regression inputs under the ordinary test build.
#ifndef QCPACK_FUZZ_FUZZ_SUPPORT_H_
#define QCPACK_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qcpack/qcpack.h"

namespace qcfuzz {

using Bytes = std::vector<unsigned char>;

// The key text every cipher target and the round trip use; added to the
// unpacking key ring once per process.
inline const char* FuzzKeyText() { return "qcpack fuzz key 0123456789"; }
// The identity of the recipient ciphers' seeds and round trips, and its
// recipient line; EnsureFuzzKey adds the identity to the key ring too.
inline const char* FuzzIdentityText() { return "QCPACK-IDENTITY-1:4NVu-NcOrXNniGZcTVHX9Yabfx8qSP5GnimCxy-PR2bSK0Aa"; }
inline const char* FuzzRecipientText() { return "qcpack-recipient-1:TWojjs0tl6izEY6LlVmX67hXd92embINKEb8JR7RF3vxkx0L"; }
void EnsureFuzzKey();

// The scrypt cost of the keys in the seed corpora and of the round trip's
// packing: N = 2^4, r = 8, p = 1. At the packing default (2^15) every
// input that names a salt not seen before spends tens of milliseconds in
// the derivation alone; here it spends microseconds, and the cipher's
// own checks (refused costs, wrong keys, tags) are what the time goes to.
constexpr uint8_t kFuzzScryptLog2N = 4;
constexpr uint8_t kFuzzScryptR = 8;
constexpr uint8_t kFuzzScryptP = 1;

// A failed property: prints and aborts, so libFuzzer records the input
// and the replay test dies with the message.
// The replay test installs a handler that throws instead, so one failing
// input does not end the test binary.
using FailHandler = void (*)(const char* what);
inline FailHandler& OnFail() {
  static FailHandler handler = nullptr;
  return handler;
}
[[noreturn]] inline void Fail(const char* what) {
  if (OnFail() != nullptr) OnFail()(what);
  std::fprintf(stderr, "qcpack fuzz property failed: %s\n", what);
  std::abort();
}
#define QCFUZZ_CHECK(cond) \
  do {                     \
    if (!(cond)) ::qcfuzz::Fail(#cond); \
  } while (0)

// Reads little-endian values off the front of the input; past the end it
// reads zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  bool Empty() const { return p_ == end_; }
  uint8_t U8() { return p_ != end_ ? *p_++ : 0; }
  // One read per statement: the operands of | are unsequenced, and gcc
  // and clang (even one compiler at two settings) took the two bytes in
  // different orders, so a replay read another program than the fuzzer.
  uint16_t U16() {
    const uint16_t low = U8();
    const uint16_t high = U8();
    return static_cast<uint16_t>(low | high << 8);
  }
  uint32_t U32() {
    const uint32_t low = U16();
    const uint32_t high = U16();
    return low | high << 16;
  }
  // Up to n bytes, in place.
  const uint8_t* Take(size_t n, size_t* got) {
    *got = n < Left() ? n : Left();
    const uint8_t* at = p_;
    p_ += *got;
    return at;
  }
  const uint8_t* Rest(size_t* got) { return Take(Left(), got); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// An unpacking host that checks what every host may rely on: no null or
// empty data, and readable bytes (folded into a sum so the sanitizers see
// every byte read). It keeps nothing, so long inputs cost no memory.
// With QCFUZZ_TRACE set in the environment it prints every callback, for
// looking into a saved input.
bool TraceEnabled();
class CheckingUnpacker : public QCStreamUnpacker {
 public:
  CheckingUnpacker() { InitQCStreamUnpacker(); }
  void UnpackedHeader(QC_STREAM* header) override {
    QCFUZZ_CHECK(header != nullptr);
    QCFUZZ_CHECK(!afterReset);  // a reset leaves the unpacker between streams
    if (TraceEnabled()) {
      std::fprintf(stderr, "  UnpackedHeader id=%08x fs=%04x media=%04x length=%llu enc=%u cmp=%u\n",
                   header->streamId, header->fsAttributes, header->mediaAttributes,
                   static_cast<unsigned long long>(header->streamLength), header->encryptionAlgorithm,
                   header->compressionAlgorithm);
    }
    ++headers;
    headersInSinceDelivered = 0;
    if (header->streamId == QC_STREAM_ID_CRPT) {
      ++markers;
    } else {
      // A stream that does not come in pieces announces its whole length;
      // 0 stands for a length not known (an embedded length record whose
      // check word is wrong gives 0, and its bytes still follow).
      bounded = (header->mediaAttributes & MEDIA_VARIABLE) == 0 && header->streamLength != 0;
      bound = header->streamLength;
      sinceHeader = 0;
    }
    unsigned char record[QC_STREAM::kRecordSize];
    header->WriteRecord(record);
    for (unsigned char c : record) sum += c;
  }
  void UnpackedData(unsigned char* data, unsigned long length) override {
    if (TraceEnabled()) std::fprintf(stderr, "  UnpackedData %lu\n", length);
    QCFUZZ_CHECK(data != nullptr);
    QCFUZZ_CHECK(!afterReset);
    QCFUZZ_CHECK(length != 0);
    QCFUZZ_CHECK(headers != 0);  // bytes only ever follow a header
    for (unsigned long i = 0; i < length; ++i) sum += data[i];
    bytes += length;
    sinceHeader += length;
    // Bytes beyond a stream's announced length are the host's own
    // overfeeding and go on under its header; but once another header
    // went in, they belong to that one and must not join this stream.
    QCFUZZ_CHECK(!bounded || sinceHeader <= bound || headersInSinceDelivered == 0);
  }
  uint64_t headers = 0, markers = 0, bytes = 0;
  bool bounded = false;
  // Set by a reset until the next header goes in: bytes between streams
  // restore nothing.
  bool afterReset = false;
  // Headers that went in since the last one came out.
  int headersInSinceDelivered = 0;
  uint64_t bound = 0, sinceHeader = 0;
  uint32_t sum = 0;
};

// The program the unpacker targets read. Each op is one byte:
//   op % 4 == 0  header: the 22-byte record and a firstPiece byte follow
//   op % 4 == 1  bytes: a 16-bit count n and n bytes follow; they go in
//                calls of ChunkSize(op) bytes
//   op % 4 == 2  ResetQCStreamUnpacker()
//   op % 4 == 3  header as for 0, with its header checksum made right
// For headers, bits 4 and 5 of op are free for the target's own use (the
// frame reader target toggles MEDIA_ENCRYPTED and MEDIA_VARIABLE with
// them); the bits above are ignored.
enum : uint8_t { kOpHeader = 0, kOpBytes = 1, kOpReset = 2, kOpSealedHeader = 3 };
inline size_t ChunkSize(uint8_t op) {
  const size_t code = op >> 2;  // 0..63
  return code == 0 ? SIZE_MAX : code * code * code;  // whole run, or 1..250047
}

// Encodes what a packer handed out (headers and byte runs in callback
// order) as such a program, with byte runs cut in calls of chunkCode.
class ProgramWriter {
 public:
  void Header(const QC_STREAM& h, uint8_t extraBits = 0) {
    out.push_back(static_cast<unsigned char>(kOpHeader | extraBits));
    unsigned char record[QC_STREAM::kRecordSize];
    h.WriteRecord(record);
    out.insert(out.end(), record, record + sizeof record);
    out.push_back(h.firstPiece ? 1 : 0);
  }
  void Data(const unsigned char* data, size_t n, uint8_t chunkCode = 0) {
    while (n != 0) {
      const size_t k = n < 0xFFFF ? n : 0xFFFF;
      out.push_back(static_cast<unsigned char>(kOpBytes | (chunkCode & 63) << 2));
      out.push_back(static_cast<unsigned char>(k));
      out.push_back(static_cast<unsigned char>(k >> 8));
      out.insert(out.end(), data, data + k);
      data += k;
      n -= k;
    }
  }
  void Reset() { out.push_back(kOpReset); }
  Bytes out;
};

// Runs a program into an unpacker. headerHook, when set, may rewrite each
// header before it goes in (given the op byte).
using HeaderHook = void (*)(uint8_t op, QC_STREAM* header);
void RunProgram(const uint8_t* data, size_t size, CheckingUnpacker* unpacker,
                HeaderHook hook = nullptr);

// One op of a program, read off the front of it.
struct ProgramOp {
  uint8_t op = 0;    // the op byte
  uint8_t kind = 0;  // op % 4
  QC_STREAM header;  // a header op's header: hook applied, sealed if asked
  const uint8_t* bytes = nullptr;  // a bytes op's run, in place
  size_t length = 0;
};
// REQUIRES: !in->Empty().
void ReadOp(Reader* in, ProgramOp* op, HeaderHook hook = nullptr);
void TraceHeaderIn(const QC_STREAM& h);

// Split replay: a program's byte runs (the bytes between two headers or
// resets, however many ops carry them) cut into calls by a splitter, and
// what comes out recorded. Splitting independence: any two splittings give
// the same record.
// Returns the length of the next call, 1 to left. REQUIRES: left != 0.
using Splitter = std::function<size_t(size_t left)>;
struct UnpackedRecord {
  unsigned char record[QC_STREAM::kRecordSize];
  int32_t firstPiece;
  Bytes bytes;  // every UnpackedData after this header, joined
};
struct UnpackedLog {
  Bytes before;  // bytes delivered before any header (never, for a sound unpacker)
  std::vector<UnpackedRecord> headers;
};
// Replays the program into a new unpacker, ends it with EndOfPackedData.
// With maxCallsPerRun (0: no bound), a run's last call takes what is left
// once that many were made.
void ReplaySplit(const uint8_t* program, size_t size, const Splitter& split, UnpackedLog* log,
                 size_t maxCallsPerRun = 0);
// Empty when the two agree; else where they first part.
std::string FirstDifference(const UnpackedLog& a, const UnpackedLog& b);
// The splitter a splitting code and seed stand for (the split replay
// target's input begins with two of them): code % 4 is 0 for whole runs,
// 1 for one byte per call, 2 for 1 to 16 bytes, 3 for 1 to
// 2^(1 + code / 4 % 16) bytes, drawn from the seed.
Splitter SplitterFor(uint8_t code, uint32_t seed);

// The entry points, one per fuzz target.
int FuzzUnpacker(const uint8_t* data, size_t size);
int FuzzFrameReader(const uint8_t* data, size_t size);
int FuzzCodecDecode(const uint8_t* data, size_t size);
int FuzzAesGcmDecode(const uint8_t* data, size_t size);
int FuzzChaChaDecode(const uint8_t* data, size_t size);
int FuzzWrappedKey(const uint8_t* data, size_t size);
int FuzzRoundTrip(const uint8_t* data, size_t size);
int FuzzSplitReplay(const uint8_t* data, size_t size);
// fuzz/targets_cli/: built with the CLI's library.
int FuzzArchiveReader(const uint8_t* data, size_t size);
int FuzzIndexWalk(const uint8_t* data, size_t size);

}  // namespace qcfuzz

#endif  // QCPACK_FUZZ_FUZZ_SUPPORT_H_
