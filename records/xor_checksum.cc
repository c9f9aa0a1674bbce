/*
 * Computes a 32-bit XOR over little-endian words with a loop chosen for the processor.
 * QCXorChecksum::Update handles bytes that start or end inside a word and gives the whole words
 * between them to XorWords32, which calls the function picked on first use. The AVX2 loop passes
 * its remainder to the SSE2 loop, and that one to the portable loop. This works because XOR gives
 * the same result in whatever order the words are combined.
 */
#include "records/xor_checksum.h"

#include <cstring>

#include "records/xor_checksum_paths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QCPACK_X86 1
#endif

namespace qcpack {
namespace {

// Folds a 64-bit lane pair into the 32-bit word sum. Valid because every
// 8-byte group starts at a word boundary: its halves are two words.
inline uint32_t Fold64(uint64_t x) {
  return static_cast<uint32_t>(x) ^ static_cast<uint32_t>(x >> 32);
}

// Relies on n being a multiple of 4, so that at most one word is left after the loops: 44 bytes
// are one round of 32, one of 8 and a last word.
uint32_t XorWordsPortable(const unsigned char* p, uint64_t n) {
  // The four sums do not depend on one another, so the processor can overlap the work on them.
  uint64_t a = 0, b = 0, c = 0, d = 0;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);  // little-endian hosts; see below
    a ^= w[0], b ^= w[1], c ^= w[2], d ^= w[3];
    p += 32, n -= 32;
  }
  uint64_t x = a ^ b ^ c ^ d;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    x ^= w;
    p += 8, n -= 8;
  }
  uint32_t v = Fold64(x);
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    v ^= w;
  }
  return v;
}

#ifdef QCPACK_X86
inline uint32_t Fold128(__m128i x) {
  // Brings the upper 64 bits down onto the lower ones, so the low lane holds the XOR of both
  // halves.
  x = _mm_xor_si128(x, _mm_unpackhi_epi64(x, x));
  return Fold64(static_cast<uint64_t>(_mm_cvtsi128_si64(x)));
}

uint32_t XorWordsSse2(const unsigned char* p, uint64_t n) {
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  while (n >= 64) {
    a = _mm_xor_si128(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    b = _mm_xor_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    c = _mm_xor_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    d = _mm_xor_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64, n -= 64;
  }
  uint32_t v = Fold128(_mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d)));
  return v ^ XorWordsPortable(p, n);
}

// The attribute allows AVX2 instructions in this function alone, so the rest of the program does
// not need them; call it only where AVX2 was detected.
__attribute__((target("avx2"))) uint32_t XorWordsAvx2(const unsigned char* p, uint64_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  while (n >= 128) {
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    c = _mm256_xor_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)));
    d = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96)));
    p += 128, n -= 128;
  }
  __m256i x = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  __m128i y = _mm_xor_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  return Fold128(y) ^ XorWordsSse2(p, n);
}
#endif

uint32_t XorWordsBytes(const unsigned char* data, uint64_t length) {
  uint32_t v = 0;
  for (uint64_t i = 0; i + 4 <= length; i += 4) {
    v ^= uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 |
         uint32_t(data[i + 2]) << 16 | uint32_t(data[i + 3]) << 24;
  }
  return v;
}

using XorWordsFn = uint32_t (*)(const unsigned char*, uint64_t);

XorWordsFn PickXorWords() {
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
  return nullptr;  // big-endian hosts take the byte loop below
#elif defined(QCPACK_X86)
  // The call matters when this runs from a static initialiser, before the processor data would
  // otherwise be set up.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return XorWordsAvx2;
  return XorWordsSse2;
#else
  return XorWordsPortable;
#endif
}

// Chosen once; a function-local static is thread-safe to initialise.
XorWordsFn XorWordsImpl() {
  static const XorWordsFn fn = PickXorWords();
  return fn;
}

}  // namespace

uint32_t XorWords32(const unsigned char* data, uint64_t length) {
  XorWordsFn fn = XorWordsImpl();
  if (fn != nullptr) return fn(data, length);
  return XorWordsBytes(data, length);  // big-endian hosts
}

namespace xor_paths {

uint32_t ByteLoop(const unsigned char* data, uint64_t length) { return XorWordsBytes(data, length); }
uint32_t Portable(const unsigned char* data, uint64_t length) { return XorWordsPortable(data, length); }

#ifdef QCPACK_X86
bool HaveSse2Path() { return true; }
uint32_t Sse2(const unsigned char* data, uint64_t length) { return XorWordsSse2(data, length); }
bool HaveAvx2Path() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
uint32_t Avx2(const unsigned char* data, uint64_t length) { return XorWordsAvx2(data, length); }
#else
bool HaveSse2Path() { return false; }
uint32_t Sse2(const unsigned char* data, uint64_t length) { return XorWordsBytes(data, length); }
bool HaveAvx2Path() { return false; }
uint32_t Avx2(const unsigned char* data, uint64_t length) { return XorWordsBytes(data, length); }
#endif

const char* Chosen() {
  const XorWordsFn fn = XorWordsImpl();
  if (fn == nullptr) return "bytes";
#ifdef QCPACK_X86
  if (fn == XorWordsAvx2) return "avx2";
  if (fn == XorWordsSse2) return "sse2";
#endif
  return "portable";
}

}  // namespace xor_paths

}  // namespace qcpack

void QCXorChecksum::Update(const unsigned char* data, unsigned long length) {
  // Set even when length is 0.
  used = 1;
  // Completes the word an earlier call left open: pending 3 means one byte is in, so the next is
  // shifted by 8 * (4 - 3) = 8.
  while (pending != 0 && length != 0) {
    value ^= uint32_t(*data++) << (8 * (4 - pending));
    --pending;
    --length;
  }
  // Here either pending is 0 and data stands at a word start, or length is 0 and the rest does
  // nothing, which keeps pending for the next call.
  unsigned long whole = length & ~3ul;
  if (whole != 0) value ^= qcpack::XorWords32(data, whole);
  data += whole;
  length -= whole;
  if (length != 0) {
    // One to three bytes open a new word: after 6 bytes in a first call, the last two went to
    // shifts 0 and 8 and pending is 2, so the next call's first byte goes to shift 16.
    pending = 4;
    while (length-- != 0) {
      value ^= uint32_t(*data++) << (8 * (4 - pending));
      --pending;
    }
  }
}
