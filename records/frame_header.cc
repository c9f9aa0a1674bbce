/*
 * Keeps one frame header up to date in place: Set starts a stream, then each NextFrame turns the
 * header of one frame into that of the next.
 */
#include "records/frame_header.h"

#include <cstring>

using qcpack::Store16;
using qcpack::Store32;
using qcpack::Store64;

QCFrameHeader& QCFrameHeader::Clear() {
  std::memset(bytes_, 0, kSize);
  return *this;
}

void QCFrameHeader::Set(uint64_t streamLength, uint16_t attributes) {
  Clear();
  bytes_[kSignature] = 'F';
  bytes_[kSignature + 1] = 'H';
  Store16(bytes_ + kStreamAttributes, attributes);
  Store64(bytes_ + kRemainingLength, streamLength);
}

void QCFrameHeader::NextFrame(uint32_t storedSize, uint32_t plainSize) {
  // Uses the previous plainSize, so it must run before that field is overwritten: 2800 after a
  // frame of 1000 becomes 1800.
  Store64(bytes_ + kRemainingLength, Remaining() - uint64_t(PlainSize()));
  Store32(bytes_ + kPlainSize, plainSize);
  Store32(bytes_ + kStoredSize, storedSize);
  bytes_[kFrameNumber] = static_cast<unsigned char>(bytes_[kFrameNumber] + 1);
  Store16(bytes_ + kCheckWord, ComputeCheckWord());
}
