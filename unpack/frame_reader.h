// QCFrameReader: the stage that takes a framed stream (compressionAlgorithm
// 2750) apart into its frames. It stands after the decryption stage, when
// the stream is encrypted, and before the decompression stage, which it
// hands one piece per frame: a stored frame as plain bytes under a header
// without MEDIA_COMPRESSED, a compressed frame as the 4-byte stored size and
// the frame's data under a MEDIA_COMPRESSED header, with the plain size the
// frame must restore.
//
// Frames are checked as they come: the signature and check word of every
// frame header, and the count of the stream's bytes that the frames carry
// down to the final frame. A frame header that fails is damage of the
// stream. Frames may be split over calls anywhere; the reader resumes at
// any byte.
#ifndef QCPACK_UNPACK_FRAME_READER_H_
#define QCPACK_UNPACK_FRAME_READER_H_

#include <cstdint>

#include "records/byte_gather.h"
#include "records/frame_header.h"
#include "unpack/unpack_filter.h"

class QCDecompressFilter;

class QCFrameReader : public QCUnpackFilter {
 public:
  explicit QCFrameReader(QCUnpackEngine* owner) : QCUnpackFilter(owner) {}

  // REQUIRES: decoder is this stage's next stage, and outlives it.
  void SetDecoder(QCDecompressFilter* decoder) { this->decoder = decoder; }

  void Reset() override;
  // The stream's first header starts the reader afresh; a later piece's
  // header continues the frames where they stand. Copies what it needs.
  void Header(QC_STREAM* header) override;
  // Hands each frame on as a header (its own record, valid until the next
  // frame) and ranges of the list's bytes, never copied; only a frame
  // header is gathered. Empties the list. Bytes after the final frame are
  // dropped and noted (BytesBeyondEnd).
  // REQUIRES: SetDecoder() was called; Header() with firstPiece came first.
  void Data(QCDataBlockList* list) override;
  void EndOfData() override {}
  void Corrupt(QC_STREAM* marker) override { NextStage()->Corrupt(marker); }
  // Inside a frame (its header or its data), or before the final frame.
  bool HoldsPartialPiece() const override { return !ended; }

  // A frame has begun (its header or its data) and not been passed on whole.
  bool InsideFrame() const { return inFrameData || !headerBytes.Empty(); }
  // The final frame has been passed on whole.
  bool Ended() const { return ended; }
  // Bytes came after the final frame; they were dropped.
  bool BytesBeyondEnd() const { return beyondEnd; }

 private:
  // Checks the gathered frame header and hands its piece header on.
  // Returns false after reporting damage.
  bool StartFrame();
  void Damage();

  QCDecompressFilter* decoder = nullptr;  // not owned
  QCByteGather<QCFrameHeader::kSize> headerBytes;
  QCFrameHeader frame;
  QC_STREAM source;       // the stream's first header
  QC_STREAM pieceHeader;  // the header of the frame being passed on
  bool firstFrame = true;
  bool inFrameData = false;
  bool finalFrame = false;
  bool ended = false;
  bool beyondEnd = false;
  bool damaged = false;
  uint8_t frameNumber = 0;         // of the last frame
  uint32_t dataLeft = 0;           // of the current frame
  uint64_t expectedRemaining = 0;  // the remainingLength the next frame must carry
};

#endif  // QCPACK_UNPACK_FRAME_READER_H_
