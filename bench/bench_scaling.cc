// Scaling: N packers with compression (zstd level 3) on N threads, each
// packing its own slice of the corpus, beside zstd's own block calls on N
// threads over the same slices. Throughput is the sum over the threads;
// the efficiency against one thread is worked out by bench/compare.py.
#include <zstd.h>

#include "bench/bench_codec.h"
#include "bench/bench_common.h"

namespace qcbench {
namespace {

constexpr uint64_t kSlice = 32 * MiB;

// The slice of thread t: consecutive slices, wrapping inside the corpus.
unsigned char* SliceOf(Bytes& corpus, int thread, uint64_t* length) {
  *length = std::min<uint64_t>(kSlice, corpus.size());
  const uint64_t slots = std::max<uint64_t>(1, corpus.size() / *length);
  return corpus.data() + (uint64_t(thread) % slots) * *length;
}

void SelectZstd(const benchmark::State&) { SelectMethod(kZstd3.method, kZstd3.level); }

void BM_PackThreads(benchmark::State& state) {
  Bytes* corpus = CorpusOrSkip(state, "mixed");
  if (corpus == nullptr) return;
  uint64_t length = 0;
  unsigned char* slice = SliceOf(*corpus, state.thread_index(), &length);
  auto packer = MakePacker<CountingPacker>(state, kFramed, 0);
  if (!packer) return;
  for (auto _ : state) PackStream(packer.get(), slice, length, MiB, QCStreamIdOf("BNCH"));
  benchmark::DoNotOptimize(packer->lastByte);
  ReportBytes(state, length, 0);
}

void BM_RawThreads(benchmark::State& state) {
  Bytes* corpus = CorpusOrSkip(state, "mixed");
  if (corpus == nullptr) return;
  uint64_t length = 0;
  unsigned char* slice = SliceOf(*corpus, state.thread_index(), &length);
  RawCodec raw(kZstd3);
  const uint32_t piece = CodecPieceSize();
  Bytes out(ZSTD_compressBound(piece));
  for (auto _ : state) {
    for (uint64_t at = 0; at < length; at += piece) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, length - at));
      benchmark::DoNotOptimize(raw.Compress(slice + at, n, out.data(), out.size()));
    }
  }
  ReportBytes(state, length, 0);
}

}  // namespace

void RegisterScalingBenchmarks(int maxThreads) {
  // The piece size is looked up once before any thread needs it.
  CodecPieceSize();
  std::vector<int> counts;
  for (int n = 1; n < maxThreads; n *= 2) counts.push_back(n);
  counts.push_back(maxThreads);
  // The library adds "/threads:N/real_time" to the names.
  auto* pack = benchmark::RegisterBenchmark("scale/pack/zstd3", BM_PackThreads);
  auto* raw = benchmark::RegisterBenchmark("scale/raw/zstd3", BM_RawThreads);
  pack->UseRealTime()->Setup(SelectZstd);
  raw->UseRealTime();
  for (int n : counts) {
    pack->Threads(n);
    raw->Threads(n);
  }
}

}  // namespace qcbench
