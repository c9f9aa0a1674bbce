// Scaling: N packers with compression (zstd level 3) on N threads, each
// packing its own slice of the corpus, beside zstd's own block calls on the
// same pieces, in alternation on every thread. The efficiency against one
// thread is worked out by bench/compare.py.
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

// Every thread alternates, Add by Add, between its packer and zstd called
// directly on the same pieces of its own slice. The counters are each
// thread's own MB/s, averaged over the threads; the aggregate is that
// times the thread count.
void BM_Threads(benchmark::State& state) {
  Bytes* corpus = CorpusOrSkip(state, "mixed");
  if (corpus == nullptr) return;
  uint64_t length = 0;
  unsigned char* slice = SliceOf(*corpus, state.thread_index(), &length);
  auto packer = MakePacker<CountingPacker>(state, kFramed, 0);
  if (!packer) return;
  RawCodec raw(kZstd3);
  const uint32_t piece = CodecPieceSize();
  Bytes out(ZSTD_compressBound(piece));
  uint64_t sink = 0;
  std::vector<Variant> v = {
      {"pack",
       [&](size_t a) {
         if (a == 0) StartStream(packer.get(), length, QCStreamIdOf("BNCH"));
         packer->Add(slice + a * kAddSize, AddLength(length, a));
         return AddLength(length, a);
       }},
      {"raw",
       [&](size_t a) {
         ForEachPiece(length, a, piece, [&](uint64_t at, uint32_t n) {
           sink += raw.Compress(slice + at, n, out.data(), out.size());
         });
         return AddLength(length, a);
       }},
  };
  RunAlternating(state, v, AddCount(length), {{"pack", "raw"}});
  for (const char* name : {"pack", "raw", "pack/raw"}) {
    state.counters[name] = benchmark::Counter(state.counters[name], benchmark::Counter::kAvgThreads);
  }
  benchmark::DoNotOptimize(sink);
}

}  // namespace

void RegisterScalingBenchmarks(int maxThreads) {
  // The piece size is looked up once before any thread needs it.
  CodecPieceSize();
  std::vector<int> counts;
  for (int n = 1; n < maxThreads; n *= 2) counts.push_back(n);
  counts.push_back(maxThreads);
  // The library adds "/threads:N" to the name.
  auto* b = benchmark::RegisterBenchmark("scale/zstd3", BM_Threads);
  b->Setup(SelectZstd)->Iterations(3)->UseRealTime();
  for (int n : counts) b->Threads(n);
}

}  // namespace qcbench
