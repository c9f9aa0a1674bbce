// Shared pieces of the qcpack benchmarks: the corpora, packing and
// unpacking hosts that only count, a recorder of packed output and its
// replay, and direct access to the built-in plug-ins.
#ifndef QCPACK_BENCH_BENCH_COMMON_H_
#define QCPACK_BENCH_BENCH_COMMON_H_

#include <benchmark/benchmark.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "components/component.h"
#include "qcpack/qcpack.h"

namespace qcbench {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

constexpr uint16_t kFramed = FRAMED_STREAM_ALGORITHM;  // compression 2750
constexpr uint16_t kAesGcm = 1;
constexpr uint16_t kChaCha = 2;
// The key text every packing benchmark uses; unpacking adds it to the ring.
const QString& KeyText();

// ---------------------------------------------------------------- corpora

using Bytes = std::vector<unsigned char>;

// The corpus directory: $QCPACK_BENCH_CORPUS, else bench/corpus.
std::string CorpusDir();
// bench/corpus/mixed.bin and text.bin, loaded once; empty when missing.
Bytes& MixedCorpus();
Bytes& TextCorpus();
// The named corpus ("mixed" or "text"); skips the benchmark and returns
// null when it is missing.
Bytes* CorpusOrSkip(benchmark::State& state, const std::string& name);
// 1 GiB of the mixed corpus repeated (random bytes without a corpus),
// made once.
Bytes& LargeBuffer();

// ------------------------------------------------------------------ hosts

// Packs and counts what comes out; copies nothing.
class CountingPacker : public QCStreamPacker {
 public:
  void PackedBytes(unsigned char* data, unsigned long length) override;
  void PackedHeader(QC_STREAM* header) override;

  uint64_t bytes = 0;
  uint64_t runs = 0;
  uint64_t headers = 0;
  uint32_t lastByte = 0;  // keeps the callbacks from being optimised out
};

// A header or a run of bytes as the packer handed it out.
struct PackedEvent {
  bool isHeader;
  QC_STREAM header;   // when isHeader (firstPiece included)
  uint64_t offset;    // into Recording::bytes, when not
  uint64_t length;
};

// Everything a packer handed out, in order.
struct Recording {
  std::vector<PackedEvent> events;
  Bytes bytes;
  uint64_t plainLength = 0;
  uint64_t headers = 0;
  // The events handed out up to the end of each Add: Add a made events
  // [addEnd[a - 1], addEnd[a]); the last Add's share includes what the end
  // of the stream handed out after it (the "CSUM" stream).
  std::vector<size_t> addEnd;
};

class RecordingPacker : public QCStreamPacker {
 public:
  explicit RecordingPacker(Recording* out) : out(out) {}
  void PackedBytes(unsigned char* data, unsigned long length) override;
  void PackedHeader(QC_STREAM* header) override;

 private:
  Recording* out;
};

// Restores and counts; copies nothing. Damage markers are counted apart.
class CountingUnpacker : public QCStreamUnpacker {
 public:
  void UnpackedHeader(QC_STREAM* header) override;
  void UnpackedData(unsigned char* data, unsigned long length) override;

  uint64_t bytes = 0;
  uint64_t headers = 0;
  uint64_t damage = 0;
  uint32_t lastByte = 0;
};

// Chooses method and level of compression 2750 for packers set up next.
void SelectMethod(int method, int level);
// A packer for the configuration; null (and the benchmark skipped with
// the reason) when a plug-in is not there.
template <typename Packer, typename... Args>
std::unique_ptr<Packer> MakePacker(benchmark::State& state, uint16_t compression,
                                   uint16_t encryption, Args&&... args);

// Packs data as one stream in Adds of addSize bytes.
void PackStream(QCStreamPacker* packer, unsigned char* data, uint64_t length, uint64_t addSize,
                uint32_t streamId);
// Starts a stream of length bytes.
void StartStream(QCStreamPacker* packer, uint64_t length, uint32_t streamId);
// Replays a recording into an unpacker: all of it, or the events of Add a.
void Replay(const Recording& recording, QCStreamUnpacker* unpacker);
void ReplayAdd(const Recording& recording, size_t add, QCStreamUnpacker* unpacker);

// The Adds of the stream rows: 1 MiB each.
constexpr uint64_t kAddSize = MiB;
inline size_t AddCount(uint64_t length) { return size_t((length + kAddSize - 1) / kAddSize); }
inline uint64_t AddLength(uint64_t length, size_t add) {
  return std::min<uint64_t>(kAddSize, length - uint64_t(add) * kAddSize);
}

// ------------------------------------------------------------- alternation
//
// A row and its references are measured in one benchmark, in alternation:
// the data is cut into steps (an Add's worth, 1 MiB, for the stream rows),
// every variant handles each step in turn, the variant that goes first
// rotating from step to step, and each variant's own time is summed. A
// slow spell of a shared machine then falls on all of them alike, so their
// ratio holds where separate rows would not. Each variant's throughput is
// reported as the counter "<name>" (MB/s), and each requested ratio as
// "<row>/<reference>"; the library takes their medians over repetitions.

struct Variant {
  std::string name;
  // Handles one step; returns the plain bytes it handled.
  std::function<uint64_t(size_t step)> run;
  double seconds = 0;
  uint64_t bytes = 0;
};
using RatioPair = std::pair<std::string, std::string>;

void RunAlternating(benchmark::State& state, std::vector<Variant>& variants, size_t steps,
                    const std::vector<RatioPair>& ratios);

// The recording of packing data with the configuration, made once per
// (data, configuration) and checked to unpack to the same bytes. Null,
// with the benchmark skipped, when it cannot be made.
const Recording* RecordingOrSkip(benchmark::State& state, Bytes& data, uint16_t compression,
                                 uint16_t encryption, int method, int level);

// --------------------------------------------------------------- plug-ins

// A built-in plug-in opened for a mode, with its input buffer. Frees it.
struct CodecHandle {
  QCoDecComponent component;
  QCoDec* codec = nullptr;
  unsigned char* input = nullptr;
  uint32_t capacity = 0;
  ~CodecHandle();
};
struct CipherHandle {
  QEnDecComponent component;
  QEnDec* cipher = nullptr;
  unsigned char* input = nullptr;
  uint32_t capacity = 0;
  ~CipherHandle();
};
// Opens compression 2750 (with the selected method) or a cipher; skips the
// benchmark and returns null when it cannot.
std::unique_ptr<CodecHandle> OpenCodecOrSkip(benchmark::State& state, int mode);
std::unique_ptr<CipherHandle> OpenCipherOrSkip(benchmark::State& state, uint16_t algorithm,
                                               int mode);
// The size of the pieces the packer cuts for a plug-in's buffer: its
// capacity, at most 65,535 bytes. 65,535 when the plug-in is missing.
uint32_t PieceSize(uint32_t capacity);

// Sets the throughput counters every row reports: bytes_per_second (from
// plain bytes) and, when packed is nonzero, the packed size as a fraction.
void ReportBytes(benchmark::State& state, uint64_t plainPerIteration, uint64_t packedPerIteration);

// The benchmark groups, registered from main.
void RegisterMemoryBenchmarks();
void RegisterPackBenchmarks();
void RegisterCodecBenchmarks();
void RegisterCipherBenchmarks();
void RegisterRecipientBenchmarks();
void RegisterScalingBenchmarks(int maxThreads);
void RegisterRssBenchmarks(const std::string& self);

// The child side of the resident-size rows: packs (and, for "roundtrip",
// unpacks) a generated stream and returns the exit code.
int RssChild(const std::string& mode, uint64_t length);
// Packs or unpacks a file through the library for the command-line
// comparison; see main.
int PackFile(const std::string& method, int level, const std::string& in, const std::string& out);
int UnpackFile(const std::string& in, const std::string& out);
// Fixed work for callgrind: the named scenario over length bytes.
int Profile(const std::string& scenario, uint64_t length);

// --------------------------------------------------------------- template

template <typename Packer, typename... Args>
std::unique_ptr<Packer> MakePacker(benchmark::State& state, uint16_t compression,
                                   uint16_t encryption, Args&&... args) {
  auto packer = std::make_unique<Packer>(std::forward<Args>(args)...);
  int rc = packer->InitQCStreamPacker(compression, encryption, KeyText(), nullptr);
  if (rc != 0) {
    state.SkipWithError(rc == 1 ? "compression plug-in not available"
                                : "encryption plug-in not available");
    return nullptr;
  }
  return packer;
}

}  // namespace qcbench

#endif  // QCPACK_BENCH_BENCH_COMMON_H_
