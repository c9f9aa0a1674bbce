#include "unpack/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "unpack/unpack_engine.h"
#include "unpack/unpack_filter.h"

namespace {
constexpr uint16_t kFsBits = 0x0003;
}

QCFrameReader::QCFrameReader(QCUnpackEngine* feed) : engine(feed) {
  sourceHeader.streamId = 0;
  frame.Clear();
}

void QCFrameReader::EndStream() {
  frame.Clear();
  sourceHeader.streamId = 0;
  newStream = 1;
  headerBytesNeeded = QCFrameHeader::kSize;
  finalFrame = 0;
  dropping = 0;
}

void QCFrameReader::Header(QC_STREAM* header) {
  const bool framed = header->compressionAlgorithm == FRAMED_STREAM_ALGORITHM;
  const bool opensStream = header->firstPiece != 0 && header->streamId != QC_STREAM_ID_CSUM;
  // The pieces of a framed stream carry its identifier; another one means
  // the stream under way was left unfinished.
  const bool otherStream = framed && !BetweenStreams() && header->streamId != sourceHeader.streamId;
  if ((opensStream || otherStream) && (framed || dropping)) {
    EndStream();
  } else if (dropping && !framed && header->streamId != QC_STREAM_ID_CSUM &&
             header->streamId != QC_STREAM_ID_CRPT) {
    EndStream();  // the damaged stream is over
  }
  sourceHeader.CopyFrom(header);
  if (sourceHeader.streamLength == 0) CheckStreamEnd();
}

void QCFrameReader::CheckStreamEnd() {
  if (headerBytesNeeded == QCFrameHeader::kSize && (sourceHeader.mediaAttributes & MEDIA_VARIABLE_END)) {
    EndStream();
  }
}

void QCFrameReader::Data(unsigned char* data, unsigned long length) {
  while (length != 0 && !dropping) {
    if (headerBytesNeeded != 0) {
      unsigned long k = std::min<unsigned long>(length, headerBytesNeeded);
      std::memcpy(frame.Bytes() + (QCFrameHeader::kSize - headerBytesNeeded), data, k);
      data += k;
      length -= k;
      headerBytesNeeded -= static_cast<uint32_t>(k);
      if (headerBytesNeeded != 0) return;
      StartFrame();
      if (dropping) return;
    }
    uint32_t k = static_cast<uint32_t>(std::min<unsigned long>(length, frame.StoredSize()));
    engine->Data(data, k);
    data += k;
    length -= k;
    frame.SetStoredSize(frame.StoredSize() - k);
    if (frame.StoredSize() == 0) {
      headerBytesNeeded = QCFrameHeader::kSize;
      // The stream ends with its last frame, wherever the call ends.
      if (finalFrame && (sourceHeader.mediaAttributes & MEDIA_VARIABLE_END)) EndStream();
    }
  }
}

void QCFrameReader::StartFrame() {
  pieceHeader.InitQC_STREAM();
  uint64_t preset = 0;
  const uint64_t remaining = frame.Remaining();
  const uint32_t plainSize = frame.PlainSize();
  const uint32_t storedSize = frame.StoredSize();
  // (A first frame that announces no length at all leaves the length to
  // a record in the stream's data.)
  const bool countsDown = newStream ? remaining == 0 || plainSize <= remaining
                                    : remaining == expectedRemaining && plainSize <= remaining;
  if (!countsDown) {
    // Frames of one stream count its bytes down: a frame that does not
    // continue the count belongs to no stream written by a packer.
    QC_STREAM marker = MakeDamageMarker(MEDIA_COMPRESSED);
    Damage(&marker);
    return;
  }
  expectedRemaining = remaining - plainSize;
  finalFrame = remaining <= plainSize;
  if (newStream) {
    // The stream's whole length goes to the host as an embedded length;
    // a stream whose own data begin with a length record keeps it, and
    // the engine reads the record from the restored bytes, as it does for
    // the same stream packed without compression.
    preset = (sourceHeader.mediaAttributes & MEDIA_EMBEDDED_LENGTH) ? 0 : remaining;
    newStream = 0;
    pieceHeader.firstPiece = 1;
    pieceHeader.mediaAttributes |= MEDIA_EMBEDDED_LENGTH | MEDIA_VARIABLE;
    // A framed stream that did not come in pieces is one piece, the last.
    if (!(sourceHeader.mediaAttributes & MEDIA_VARIABLE)) {
      sourceHeader.mediaAttributes |= MEDIA_VARIABLE | MEDIA_VARIABLE_END;
    }
  } else {
    // A later frame is a later piece of the stream its first frame opened,
    // whatever bits the header in front of it carries.
    pieceHeader.mediaAttributes |= MEDIA_VARIABLE;
  }
  if (finalFrame && (sourceHeader.mediaAttributes & MEDIA_VARIABLE_END)) {
    pieceHeader.mediaAttributes |= MEDIA_VARIABLE_END;
  }
  if (sourceHeader.mediaAttributes & MEDIA_CONTINUED) pieceHeader.mediaAttributes |= MEDIA_CONTINUED;
  pieceHeader.fsAttributes =
      static_cast<uint16_t>((pieceHeader.fsAttributes & ~kFsBits) | (sourceHeader.fsAttributes & kFsBits));
  pieceHeader.streamId = sourceHeader.streamId;
  if (plainSize == storedSize) {
    pieceHeader.streamLength = plainSize;
    engine->expectedPlainLength = 0;
    engine->Header(&pieceHeader);
    engine->presetLength = preset;
  } else {
    pieceHeader.streamLength = uint64_t(storedSize) + 4;
    pieceHeader.mediaAttributes |= MEDIA_COMPRESSED | MEDIA_VARIABLE;
    pieceHeader.compressionAlgorithm = sourceHeader.compressionAlgorithm;
    // A compressed frame must restore the plain size its header names.
    engine->expectedPlainLength = plainSize;
    engine->Header(&pieceHeader);
    engine->presetLength = preset;
    engine->Data(frame.Bytes() + QCFrameHeader::kStoredSize, 4);
  }
}

void QCFrameReader::Damage(QC_STREAM* marker) {
  if (dropping) return;
  if (newStream) {
    // Nothing of the stream has reached the engine: open it there, so the
    // marker follows the stream's own identifier as for any other damage.
    QC_STREAM opener;
    opener.streamId = sourceHeader.streamId;
    opener.fsAttributes = static_cast<uint16_t>(sourceHeader.fsAttributes & kFsBits);
    opener.streamLength = 1;  // held back: nothing of it will arrive
    opener.firstPiece = 1;
    engine->Header(&opener);
  }
  engine->Corrupt(marker);
  dropping = 1;
}
