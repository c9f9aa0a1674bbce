// QCFrameReader: turns a framed stream (compressionAlgorithm 2750) into
// one header and one piece per frame for the engine.
//
// A stored frame becomes an ordinary piece; a compressed frame becomes a
// MEDIA_COMPRESSED piece whose data is the 4-byte stored size followed by
// the frame's data. The first frame also gives the engine the stream's
// whole restored length, so the host sees one stream under one header.
// Frames may be split over calls anywhere; the reader resumes at any byte.
#ifndef QCPACK_UNPACK_FRAME_READER_H_
#define QCPACK_UNPACK_FRAME_READER_H_

#include <cstdint>

#include "qcpack/stream.h"
#include "records/frame_header.h"

class QCUnpackEngine;

class QCFrameReader {
 public:
  explicit QCFrameReader(QCUnpackEngine* engine);
  QCFrameReader(const QCFrameReader&) = delete;
  QCFrameReader& operator=(const QCFrameReader&) = delete;

  // Every header the host passes in. A framed header that opens a stream
  // (firstPiece set) starts the reader afresh, whatever was under way.
  void Header(QC_STREAM* header);
  bool IsFramed() const { return sourceHeader.compressionAlgorithm == FRAMED_STREAM_ALGORITHM; }
  void Data(unsigned char* data, unsigned long length);

  // Damage found in front of the reader (a piece that would not decrypt):
  // reported through the engine, and the rest of the stream dropped.
  void Damage(QC_STREAM* marker);

  bool BetweenStreams() const { return newStream && headerBytesNeeded == QCFrameHeader::kSize; }
  bool Dropping() const { return dropping != 0; }
  // The identifier of the framed stream under way.
  uint32_t StreamId() const { return sourceHeader.streamId; }

 private:
  void StartFrame();
  void CheckStreamEnd();
  void EndStream();

  int newStream = 1;
  uint32_t headerBytesNeeded = QCFrameHeader::kSize;
  QCUnpackEngine* engine;
  QC_STREAM sourceHeader;
  QC_STREAM pieceHeader;
  QCFrameHeader frame;
  // The frame being passed on is the stream's last.
  int finalFrame = 0;
  // The remainingLength the next frame of the stream must carry.
  uint64_t expectedRemaining = 0;
  int dropping = 0;
};

#endif  // QCPACK_UNPACK_FRAME_READER_H_
