// Little-endian loads and stores on unaligned bytes.
#ifndef QCPACK_RECORDS_ENDIAN_H_
#define QCPACK_RECORDS_ENDIAN_H_

#include <cstdint>

namespace qcpack {

// Combines the bytes by value, so neither the alignment of p nor the host's byte order matters:
// bytes 34 12 load as 0x1234.
inline uint16_t Load16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Load32(const unsigned char* p) {
  // Each byte is widened before its shift; left as int, a top byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}
inline uint64_t Load64(const unsigned char* p) {
  return uint64_t(Load32(p)) | uint64_t(Load32(p + 4)) << 32;
}
inline void Store16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void Store32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Store64(unsigned char* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}
// XOR of count little-endian 16-bit words from p.
inline uint16_t XorWords16(const unsigned char* p, int count) {
  // Reads 2 * count bytes; a count of 0 gives 0.
  uint16_t x = 0;
  for (int i = 0; i < count; ++i) x ^= Load16(p + 2 * i);
  return x;
}

}  // namespace qcpack

#endif  // QCPACK_RECORDS_ENDIAN_H_
