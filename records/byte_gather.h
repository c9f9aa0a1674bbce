// QCByteGather: collects a fixed-size record (a frame header, a length
// record, a piece's count, a stored checksum) from input that may arrive in
// any portions, down to one byte per call.
#ifndef QCPACK_RECORDS_BYTE_GATHER_H_
#define QCPACK_RECORDS_BYTE_GATHER_H_

#include <cassert>
#include <cstdint>
#include <cstring>

template <uint32_t kSize>
class QCByteGather {
 public:
  // Takes what the record still lacks off the front of (*data, *length)
  // and advances both. Returns true once the record is whole.
  bool Take(const unsigned char** data, uint64_t* length) {
    const uint64_t want = kSize - filled;
    const uint32_t k = static_cast<uint32_t>(*length < want ? *length : want);
    std::memcpy(bytes + filled, *data, k);
    filled += k;
    *data += k;
    *length -= k;
    assert(filled <= kSize);
    return filled == kSize;
  }
  bool Take(unsigned char** data, uint64_t* length) {
    const unsigned char* p = *data;
    const bool whole = Take(&p, length);
    *data = const_cast<unsigned char*>(p);
    return whole;
  }

  bool Whole() const { return filled == kSize; }
  bool Empty() const { return filled == 0; }
  uint32_t Filled() const { return filled; }
  // The record's bytes; the first Filled() are set.
  unsigned char* Bytes() { return bytes; }
  const unsigned char* Bytes() const { return bytes; }
  void Clear() { filled = 0; }

 private:
  unsigned char bytes[kSize] = {};
  uint32_t filled = 0;
};

#endif  // QCPACK_RECORDS_BYTE_GATHER_H_
