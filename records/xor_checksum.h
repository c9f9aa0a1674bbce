// QCXorChecksum: the running 32-bit XOR of a stream's bytes, read as
// consecutive little-endian 32-bit words (a last partial word is filled
// with zero bytes at its top). How the bytes are split over updates does
// not change the value.
#ifndef QCPACK_RECORDS_XOR_CHECKSUM_H_
#define QCPACK_RECORDS_XOR_CHECKSUM_H_

#include <cstdint>

struct QCXorChecksum {
  // Folds length bytes into value, continuing the byte count of earlier
  // updates.
  void Update(const unsigned char* data, unsigned long length);
  void Clear() { used = 0, value = 0, pending = 0; }

  int32_t used = 0;     // set by every Update since the last Clear
  uint32_t value = 0;   // the running checksum
  uint32_t pending = 0; // open byte positions of the current word (0 to 3)
};

namespace qcpack {
// XOR of the little-endian 32-bit words of a buffer whose length is a
// multiple of 4, at the widest speed the processor offers.
uint32_t XorWords32(const unsigned char* data, uint64_t length);
}  // namespace qcpack

#endif  // QCPACK_RECORDS_XOR_CHECKSUM_H_
