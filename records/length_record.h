// QCLengthRecord: a 64-bit stream length at the start of a stream's data.
//
// Record is length (8) and checkWord (2): the XOR of the four 16-bit words
// of the length.
#ifndef QCPACK_RECORDS_LENGTH_RECORD_H_
#define QCPACK_RECORDS_LENGTH_RECORD_H_

#include <cstdint>
#include <cstring>

#include "records/endian.h"

class QCLengthRecord {
 public:
  static constexpr int kSize = 10;

  QCLengthRecord() { Clear(); }

  QCLengthRecord& Clear() {
    std::memset(bytes_, 0, kSize);
    return *this;
  }
  unsigned char* Bytes() { return bytes_; }
  static constexpr int Size() { return kSize; }

  // The length when the check word matches, else 0.
  uint64_t ValidLength() const {
    return qcpack::Load16(bytes_ + 8) == ComputeCheckWord() ? qcpack::Load64(bytes_) : 0;
  }
  uint16_t ComputeCheckWord() const { return qcpack::XorWords16(bytes_, 4); }

 private:
  unsigned char bytes_[kSize];
};

#endif  // QCPACK_RECORDS_LENGTH_RECORD_H_
