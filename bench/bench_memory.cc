// The limits: a plain sequential 64-bit read, the same with 32-byte vector
// loads, and memcpy over the same buffer, out of cache (1 GiB) and in cache
// (64 KiB), beside the stream checksum (QCXorChecksum::Update) over the
// same bytes, all four in alternation.
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bench/bench_common.h"
#include "records/xor_checksum.h"

namespace qcbench {
namespace {

// Reads every 64-bit word once, in order, with four independent chains so
// that the loads and not the XOR latency set the pace. Kept scalar: this
// is the plain read a host loop does, not a vector kernel.
__attribute__((noinline, optimize("no-tree-vectorize"))) uint64_t Read64(const unsigned char* p,
                                                                          uint64_t n) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    a ^= w[0], b ^= w[1], c ^= w[2], d ^= w[3];
  }
  return a ^ b ^ c ^ d;
}

#if defined(__x86_64__)
// The widest plain read: 32-byte vector loads, four chains, when the
// processor has AVX2 (else the 64-bit read).
__attribute__((noinline, target("avx2"))) uint64_t Read256Avx2(const unsigned char* p,
                                                               uint64_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (; n >= 128; p += 128, n -= 128) {
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    c = _mm256_xor_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)));
    d = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96)));
  }
  __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  return static_cast<uint64_t>(_mm256_extract_epi64(x, 0) ^ _mm256_extract_epi64(x, 3));
}
#endif

uint64_t Read256(const unsigned char* p, uint64_t n) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return Read256Avx2(p, n);
#endif
  return Read64(p, n);
}

// Out of cache: the 1 GiB buffer in 1 MiB steps, each variant at its own
// place (a quarter of the buffer apart), so that none reads what another
// has just brought into the cache. memcpy writes to a 1 GiB target at the
// same place.
void BM_LimitsOutOfCache(benchmark::State& state) {
  Bytes& data = LargeBuffer();
  static Bytes target(GiB, 1);
  const size_t steps = size_t(data.size() / MiB);
  auto at = [steps](size_t step, size_t k) { return ((step + k * steps / 4) % steps) * MiB; };
  unsigned char* p = data.data();
  uint64_t sink = 0;
  std::vector<Variant> v = {
      {"read64", [&](size_t s) { sink ^= Read64(p + at(s, 0), MiB); return MiB; }},
      {"read256", [&](size_t s) { sink ^= Read256(p + at(s, 1), MiB); return MiB; }},
      {"memcpy",
       [&](size_t s) {
         std::memcpy(target.data() + at(s, 2), p + at(s, 2), MiB);
         benchmark::ClobberMemory();
         return MiB;
       }},
      {"checksum",
       [&](size_t s) {
         QCXorChecksum sum;
         sum.Update(p + at(s, 3), MiB);
         sink ^= sum.value;
         return MiB;
       }},
  };
  RunAlternating(state, v, steps, {{"checksum", "read64"}, {"checksum", "read256"}});
  benchmark::DoNotOptimize(sink);
}

// In cache: one 64 KiB buffer, 16 passes per step.
void BM_LimitsInCache(benchmark::State& state) {
  constexpr uint64_t kSize = 64 * KiB;
  constexpr int kPasses = 16;
  unsigned char* p = LargeBuffer().data();
  static Bytes target(kSize, 1);
  uint64_t sink = 0;
  std::vector<Variant> v = {
      {"read64",
       [&](size_t) {
         for (int i = 0; i < kPasses; ++i) sink ^= Read64(p, kSize);
         return kPasses * kSize;
       }},
      {"read256",
       [&](size_t) {
         for (int i = 0; i < kPasses; ++i) sink ^= Read256(p, kSize);
         return kPasses * kSize;
       }},
      {"memcpy",
       [&](size_t) {
         for (int i = 0; i < kPasses; ++i) {
           std::memcpy(target.data(), p, kSize);
           benchmark::ClobberMemory();
         }
         return kPasses * kSize;
       }},
      {"checksum",
       [&](size_t) {
         for (int i = 0; i < kPasses; ++i) {
           QCXorChecksum sum;
           sum.Update(p, kSize);
           sink ^= sum.value;
         }
         return kPasses * kSize;
       }},
  };
  RunAlternating(state, v, 8192, {{"checksum", "read64"}, {"checksum", "read256"}});
  benchmark::DoNotOptimize(sink);
}

}  // namespace

void RegisterMemoryBenchmarks() {
  benchmark::RegisterBenchmark("limits/1GiB", BM_LimitsOutOfCache)->Iterations(1);
  benchmark::RegisterBenchmark("limits/64KiB", BM_LimitsInCache)->Iterations(1);
}

}  // namespace qcbench
