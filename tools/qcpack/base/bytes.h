// Little-endian fields and bounded readers for archive records.
#ifndef QCPACK_TOOLS_BYTES_H_
#define QCPACK_TOOLS_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qcpack_cli {

inline void Store16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void Store32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Store64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint16_t Load16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Load32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Appends fields to a byte vector, which stays the caller's.
// REQUIRES: `out` outlives the writer.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<unsigned char>& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Grow(2, [&](unsigned char* p) { Store16(p, v); }); }
  void U32(uint32_t v) { Grow(4, [&](unsigned char* p) { Store32(p, v); }); }
  void U64(uint64_t v) { Grow(8, [&](unsigned char* p) { Store64(p, v); }); }
  void Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  // Seven bits a byte, low first; the high bit says more follow.
  void Var(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<unsigned char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<unsigned char>(v));
  }
  // A difference, small either way: zigzag, then Var.
  void SignedVar(uint64_t difference) { Var(difference << 1 ^ (0 - (difference >> 63))); }

 private:
  template <typename F>
  void Grow(size_t n, F store) {
    out_.resize(out_.size() + n);
    store(out_.data() + out_.size() - n);
  }
  std::vector<unsigned char>& out_;
};

// Reads fields from a buffer; a read past the end yields zeros and clears
// ok(), and every read after it fails: no read ever goes past the buffer.
// REQUIRES: the buffer, the caller's, outlives the reader.
class ByteReader {
 public:
  ByteReader(const unsigned char* data, size_t size) : p_(data), n_(size) {}
  uint8_t U8() { return Take(1) ? p_[at_ - 1] : 0; }
  uint16_t U16() { return Take(2) ? Load16(p_ + at_ - 2) : 0; }
  uint32_t U32() { return Take(4) ? Load32(p_ + at_ - 4) : 0; }
  uint64_t U64() { return Take(8) ? Load64(p_ + at_ - 8) : 0; }
  bool Bytes(void* out, size_t n) {
    if (!Take(n)) return false;
    std::memcpy(out, p_ + at_ - n, n);
    return true;
  }
  bool Text(std::string* out, size_t n) {
    if (!Take(n)) return false;
    out->assign(reinterpret_cast<const char*>(p_ + at_ - n), n);
    return true;
  }
  // What ByteWriter::Var wrote. More than ten bytes, or a tenth beyond
  // the 64 bits, is refused as a read past the end is.
  uint64_t Var() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const uint8_t b = U8();
      if (!ok_ || (shift == 63 && b > 1)) break;
      v |= uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok_ = false;
    return 0;
  }
  // What ByteWriter::SignedVar wrote: the difference, modulo 2^64.
  uint64_t SignedVar() {
    const uint64_t z = Var();
    return z >> 1 ^ (0 - (z & 1));
  }
  bool ok() const { return ok_; }
  size_t left() const { return n_ - at_; }

 private:
  bool Take(size_t n) {
    if (!ok_ || n > n_ - at_) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  const unsigned char* p_;
  size_t n_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_BYTES_H_
