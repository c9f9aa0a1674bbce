// QCFrameHeader: the 24 bytes in front of every frame of a framed stream.
//
// Header is signature "F","H" (2), streamAttributes (2), remainingLength
// (8), plainSize (4), storedSize (4), frameNumber (1), reserved (1) and
// checkWord (2): the XOR of the eleven 16-bit words before it.
#ifndef QCPACK_RECORDS_FRAME_HEADER_H_
#define QCPACK_RECORDS_FRAME_HEADER_H_

#include <cstdint>

#include "records/endian.h"

class QCFrameHeader {
 public:
  static constexpr int kSize = 24;
  enum Offset : int {
    kSignature = 0,
    kStreamAttributes = 2,
    kRemainingLength = 4,
    kPlainSize = 12,
    kStoredSize = 16,
    kFrameNumber = 20,
    kReserved = 21,
    kCheckWord = 22,
  };
  // The attribute bits a frame header carries of its stream's header.
  static constexpr uint16_t kAttributeMask = 0x007B;

  QCFrameHeader() { Clear(); }

  QCFrameHeader& Clear();
  unsigned char* Bytes() { return bytes_; }
  const unsigned char* Bytes() const { return bytes_; }
  static constexpr int Size() { return kSize; }

  // Starts a stream: signature, attributes and length set; sizes, frame
  // number and check word zero (the check word is not computed here).
  void Set(uint64_t streamLength, uint16_t attributes);
  // Advances to the next frame and seals the check word.
  void NextFrame(uint32_t storedSize, uint32_t plainSize);

  uint8_t FrameNumber() const { return bytes_[kFrameNumber]; }
  uint64_t Remaining() const { return qcpack::Load64(bytes_ + kRemainingLength); }
  uint32_t PlainSize() const { return qcpack::Load32(bytes_ + kPlainSize); }
  uint32_t StoredSize() const { return qcpack::Load32(bytes_ + kStoredSize); }
  uint16_t StreamAttributes() const { return qcpack::Load16(bytes_ + kStreamAttributes); }
  uint16_t CheckWord() const { return qcpack::Load16(bytes_ + kCheckWord); }
  void SetStoredSize(uint32_t size) { qcpack::Store32(bytes_ + kStoredSize, size); }

  uint16_t ComputeCheckWord() const { return qcpack::XorWords16(bytes_, 11); }
  bool CheckWordMatches() const { return CheckWord() == ComputeCheckWord(); }

 private:
  unsigned char bytes_[kSize];
};

#endif  // QCPACK_RECORDS_FRAME_HEADER_H_
