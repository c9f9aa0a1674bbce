/*
 * Cuts a framed stream into frames and gives the next stage a header, the data and an end for
 * each. Data drives it: it gathers a frame header, has StartFrame check and announce it, then
 * passes on the stored bytes. The members hold the position between calls, so a block may end
 * anywhere. Damage found here or noted by the engine stops the flow until the next stream.
 */
#include "unpack/frame_reader.h"

#include <algorithm>
#include <cassert>

#include "unpack/piece_filter.h"
#include "unpack/unpack_engine.h"

void QCFrameReader::Reset() {
  headerBytes.Clear();
  frame.Clear();
  firstFrame = true;
  inFrameData = false;
  finalFrame = false;
  ended = false;
  beyondEnd = false;
  damaged = false;
  frameNumber = 0;
  dataLeft = 0;
  expectedRemaining = 0;
}

void QCFrameReader::Header(QC_STREAM* header) {
  if (header->firstPiece == 0) return;  // frames run on across piece headers
  Reset();
  source.CopyFrom(header);
}

// The flag stops the loop in Data, so nothing follows the marker.
void QCFrameReader::Damage() {
  damaged = true;
  QC_STREAM marker = MakeDamageMarker(MEDIA_COMPRESSED);
  NextStage()->Corrupt(&marker);
}

bool QCFrameReader::StartFrame() {
  frame.Clear();
  std::copy(headerBytes.Bytes(), headerBytes.Bytes() + QCFrameHeader::kSize, frame.Bytes());
  headerBytes.Clear();
  const unsigned char* b = frame.Bytes();
  const uint64_t remaining = frame.Remaining();
  const uint32_t plainSize = frame.PlainSize();
  const uint32_t storedSize = frame.StoredSize();
  // The number is one byte, so 255 is followed by 0.
  const uint8_t expectedNumber = firstFrame ? 1 : static_cast<uint8_t>(frameNumber + 1);
  // Frames of one stream are numbered from 1 and count its bytes down; a
  // stored frame keeps its size, a compressed one shrinks.
  const bool countsDown = firstFrame ? remaining == 0 || plainSize <= remaining
                                     : remaining == expectedRemaining && plainSize <= remaining;
  if (b[0] != 'F' || b[1] != 'H' || !frame.CheckWordMatches() || frame.FrameNumber() != expectedNumber ||
      !countsDown || storedSize > plainSize) {
    Damage();
    return false;
  }
  // remaining includes this frame: a stream of 100 bytes in frames of 60 and 40 carries 100, then
  // 40, which is final. If a first frame carries 0 the subtraction may wrap, but that frame is
  // final and the result goes unused.
  expectedRemaining = remaining - plainSize;
  finalFrame = remaining <= plainSize;

  pieceHeader.InitQC_STREAM();
  pieceHeader.streamId = source.streamId;
  pieceHeader.fsAttributes = source.fsAttributes;
  pieceHeader.mediaAttributes = source.mediaAttributes & MEDIA_CONTINUED;
  pieceHeader.firstPiece = firstFrame ? 1 : 0;
  frameNumber = frame.FrameNumber();
  if (firstFrame) {
    // The stream's whole length goes to the host with its header; a stream
    // whose own data begin with a length record keeps that record.
    if (!(source.mediaAttributes & MEDIA_EMBEDDED_LENGTH)) owner->PresetStreamLength(remaining);
    firstFrame = false;
  }
  inFrameData = true;
  dataLeft = storedSize;
  if (plainSize == storedSize) {
    pieceHeader.streamLength = plainSize;
    decoder->BeginStoredPiece(&pieceHeader);
  } else {
    // The 4 added bytes are the stored size, sent first as the piece's count: 30 stored bytes make
    // 34.
    pieceHeader.streamLength = uint64_t(storedSize) + 4;
    pieceHeader.mediaAttributes |= MEDIA_COMPRESSED;
    pieceHeader.compressionAlgorithm = FRAMED_STREAM_ALGORITHM;
    // plainSize exceeds storedSize here, so it is never the 0 that would switch the check off.
    decoder->ExpectPlainLength(plainSize);
    NextStage()->Header(&pieceHeader);
    QCLocalBlockList<1> count;
    count.AppendLocal(frame.Bytes() + QCFrameHeader::kStoredSize, 4);
    NextStage()->Data(&count);
  }
  return true;
}

void QCFrameReader::Data(QCDataBlockList* list) {
  for (QCDataBlock* blk = list->First(); blk != nullptr; blk = QCDataBlockList::Next(blk)) {
    unsigned char* p = blk->data;
    uint64_t n = blk->length;
    while (n != 0 && !damaged && !owner->StreamDamaged()) {
      if (ended) {
        beyondEnd = true;  // the engine reports them; nothing of them goes on
        list->Empty();
        return;
      }
      if (!inFrameData) {
        // Take moves p and n forward; false means the block ran out first.
        if (!headerBytes.Take(&p, &n)) break;
        if (!StartFrame()) break;
      }
      const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, dataLeft));
      if (k != 0) {
        QCLocalBlockList<1> piece;
        piece.AppendLocal(p, k);
        NextStage()->Data(&piece);
        p += k;
        n -= k;
        dataLeft -= k;
      }
      // Reached even when k is 0, so a frame without data ends right after its header instead of
      // waiting for more bytes.
      if (dataLeft == 0 && !owner->StreamDamaged()) {
        inFrameData = false;
        NextStage()->EndOfData();
        if (finalFrame) ended = true;
      }
    }
    if (damaged || owner->StreamDamaged()) break;
  }
  list->Empty();
}
