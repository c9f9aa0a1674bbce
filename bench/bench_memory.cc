// The limits: a plain sequential 64-bit read, the same with 32-byte vector
// loads, and memcpy over the same buffer, out of cache (1 GiB) and in cache
// (64 KiB), beside the stream checksum (QCXorChecksum::Update) over the
// same bytes.
#include <cstring>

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

// The buffer of a row: the shared 1 GiB one, or a 64 KiB slice of it that
// stays in cache.
unsigned char* RowBuffer() { return LargeBuffer().data(); }

void BM_Read64(benchmark::State& state, uint64_t size) {
  unsigned char* p = RowBuffer();
  for (auto _ : state) benchmark::DoNotOptimize(Read64(p, size));
  ReportBytes(state, size, 0);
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

void BM_Read256(benchmark::State& state, uint64_t size) {
  unsigned char* p = RowBuffer();
  for (auto _ : state) benchmark::DoNotOptimize(Read256(p, size));
  ReportBytes(state, size, 0);
}

void BM_Memcpy(benchmark::State& state, uint64_t size) {
  unsigned char* p = RowBuffer();
  static Bytes target;  // one 1 GiB target for every row
  if (target.size() < size) target.assign(size, 1);
  for (auto _ : state) {
    std::memcpy(target.data(), p, size);
    benchmark::ClobberMemory();
  }
  ReportBytes(state, size, 0);
}

// The checksum as the stages call it: Update over the buffer in the
// pieces the packer's Adds give it (1 MiB, or the whole 64 KiB).
void BM_Checksum(benchmark::State& state, uint64_t size) {
  const uint64_t piece = std::min<uint64_t>(size, MiB);
  unsigned char* p = RowBuffer();
  for (auto _ : state) {
    QCXorChecksum sum;
    for (uint64_t at = 0; at < size; at += piece) sum.Update(p + at, piece);
    benchmark::DoNotOptimize(sum.value);
  }
  ReportBytes(state, size, 0);
}

}  // namespace

void RegisterMemoryBenchmarks() {
  for (uint64_t size : {GiB, 64 * KiB}) {
    const std::string suffix = size == GiB ? "/1GiB" : "/64KiB";
    benchmark::RegisterBenchmark(("limit/read64" + suffix).c_str(), BM_Read64, size);
    benchmark::RegisterBenchmark(("limit/read256" + suffix).c_str(), BM_Read256, size);
    benchmark::RegisterBenchmark(("limit/memcpy" + suffix).c_str(), BM_Memcpy, size);
    benchmark::RegisterBenchmark(("limit/checksum" + suffix).c_str(), BM_Checksum, size);
  }
}

}  // namespace qcbench
