#include "unpack/unpack_engine.h"

#include <algorithm>
#include <cstring>

#include "records/data_block.h"
#include "unpack/output_filter.h"
#include "unpack/piece_filter.h"
#include "unpack/verify_filter.h"

QCUnpackEngine::QCUnpackEngine()
    : verifyFilter(new QCChecksumVerifyFilter(this)), outputFilter(new QCUnpackOutputFilter(this)) {
  filters.ownsItems = false;
}

QCUnpackEngine::~QCUnpackEngine() { filters.Empty(); }

int QCUnpackEngine::Init(QCStreamUnpacker* unpacker) {
  owner = unpacker;
  return 0;
}

void QCUnpackEngine::Reset() {
  discarding = 0;
  inVariableStream = 0;
  bytesLeft = 0;
  presetLength = 0;
  // A length left pending would make the next stream's first bytes be
  // read as a length record.
  lengthPending = 0;
  lengthRecordFill = 0;
  expectedPlainLength = 0;
  awaitingHeader = 1;
  streamHeaderSent = 0;
  if (decryptFilter) decryptFilter->Reset();
  if (decompressFilter) decompressFilter->Reset();
  verifyFilter->Reset();
  outputFilter->Reset();
}

void QCUnpackEngine::DiscardOff() {
  if (!discarding) return;
  discarding = 0;
  // The damaged stream's "CSUM" stream was dropped; what it folded in must
  // not be held against the next stream.
  verifyFilter->ClearChecksum();
}

void QCUnpackEngine::TrackVariableStream(const QC_STREAM* header) {
  // The first header of a stream opens it, whatever came before.
  if (header->firstPiece != 0 && header->streamId != QC_STREAM_ID_CSUM) inVariableStream = 0;
  if (!inVariableStream) {
    if (header->streamId == QC_STREAM_ID_CSUM) return;
    DiscardOff();
  }
  inVariableStream = (header->mediaAttributes & MEDIA_VARIABLE) &&
                     !(header->mediaAttributes & MEDIA_VARIABLE_END);
}

void QCUnpackEngine::Header(QC_STREAM* header, bool fromHost) {
  // A later piece opens a stream of its own rather than join the last one
  // when it names another stream, or, coming from the host, when no stream
  // of pieces is open (its first piece never came). The frame reader's
  // later frames after a reset continue their stream. A closing header,
  // which announces no bytes, opens nothing.
  const bool closing = (header->mediaAttributes & MEDIA_VARIABLE_END) && header->streamLength == 0;
  QC_STREAM opening;
  if ((header->mediaAttributes & MEDIA_VARIABLE) && header->firstPiece == 0 && !closing &&
      header->streamId != QC_STREAM_ID_CSUM &&
      (header->streamId != currentHeader.streamId || (fromHost && !inVariableStream))) {
    opening.CopyFrom(header);
    opening.firstPiece = 1;
    header = &opening;
  }
  // The packer writes a stream's "CSUM" stream after its last piece: a
  // piece still half read then lost bytes, which no checksum need show.
  if (header->streamId == QC_STREAM_ID_CSUM && !discarding && PieceLeftOpen()) {
    QC_STREAM marker = MakeDamageMarker(
        decryptFilter && decryptFilter->PieceOpen() ? MEDIA_ENCRYPTED : MEDIA_COMPRESSED);
    outputFilter->Corrupt(&marker);
  }
  TrackVariableStream(header);
  if (discarding) return;
  // A stream cut short (flushed, abandoned, overfed) has no "CSUM" stream
  // after it: check the next stream against its own bytes.
  if (header->streamId != QC_STREAM_ID_CSUM && bytesLeft != 0) verifyFilter->ClearChecksum();
  // A stream's embedded length belongs to it alone: a new stream starts
  // without one pending or preset.
  if (header->firstPiece != 0 && header->streamId != QC_STREAM_ID_CSUM) {
    lengthPending = 0;
    lengthRecordFill = 0;
    presetLength = 0;
  }
  awaitingHeader = 0;
  currentHeader.CopyFrom(header);
  const uint16_t fsBits = 0x0003;
  lengthHeader.fsAttributes =
      static_cast<uint16_t>((lengthHeader.fsAttributes & ~fsBits) | (header->fsAttributes & fsBits));
  lengthHeader.firstPiece = header->firstPiece != 0 ? 1 : 0;
  bytesLeft = currentHeader.streamLength;
  BuildFilterList();
  FirstStage()->Header(&currentHeader);
}

bool QCUnpackEngine::PieceLeftOpen() const {
  for (QListElement* s = filters.first; s != nullptr; s = s->next) {
    if (s == decryptFilter.get() && decryptFilter->PieceOpen()) return true;
    if (s == decompressFilter.get() && decompressFilter->PieceOpen()) return true;
  }
  return false;
}

void QCUnpackEngine::BuildFilterList() {
  filters.Empty();
  const bool framed = currentHeader.compressionAlgorithm == FRAMED_STREAM_ALGORITHM;
  const bool encrypted = (currentHeader.mediaAttributes & MEDIA_ENCRYPTED) != 0;
  // The packer checksums what leaves its encryption stage, so encrypted
  // pieces are verified before they are decrypted.
  const bool verifyFirst = framed || encrypted;
  if (verifyFirst) filters.AddItem(verifyFilter.get());
  if (encrypted) {
    if (!decryptFilter) decryptFilter.reset(new QCDecryptFilter(this));
    filters.AddItem(decryptFilter.get());
  }
  if (currentHeader.mediaAttributes & MEDIA_COMPRESSED) {
    if (!decompressFilter) decompressFilter.reset(new QCDecompressFilter(this));
    filters.AddItem(decompressFilter.get());
  }
  if (!verifyFirst) filters.AddItem(verifyFilter.get());
  filters.AddItem(outputFilter.get());
}

QCUnpackFilter* QCUnpackEngine::FirstStage() const {
  return static_cast<QCUnpackFilter*>(filters.first);
}

void QCUnpackEngine::Data(unsigned char* data, unsigned long length) {
  if (discarding || length == 0 || filters.first == nullptr) return;
  // After a reset, bytes without a header of their own belong to no
  // stream: they are dropped until the next header.
  if (awaitingHeader) return;
  HandOnRange(data, length, [this](QCDataBlockList* list) { FirstStage()->Data(list); });
  bytesLeft -= length;
  if (bytesLeft == 0) FirstStage()->EndOfData();
}

void QCUnpackEngine::DeliverHeader(QC_STREAM* header) {
  if (header->mediaAttributes & MEDIA_EMBEDDED_LENGTH) {
    lengthHeader.streamId = header->streamId;
    lengthPending = header->streamId;
    lengthRecordFill = 0;
  }
  if ((header->mediaAttributes & MEDIA_VARIABLE) && (header->firstPiece == 0 || lengthPending != 0)) {
    return;
  }
  if (header->streamId != QC_STREAM_ID_CRPT) streamHeaderSent = 1;
  owner->UnpackedHeader(header);
}

void QCUnpackEngine::DeliverData(unsigned char* data, unsigned long length) {
  if (lengthPending != 0) {
    if (presetLength != 0) {
      lengthHeader.streamLength = presetLength;
      presetLength = 0;
    } else {
      // The record may arrive in any portions; it is whole before it counts.
      unsigned long k = std::min<unsigned long>(QCLengthRecord::kSize - lengthRecordFill, length);
      std::memcpy(lengthRecord.Bytes() + lengthRecordFill, data, k);
      lengthRecordFill += static_cast<uint32_t>(k);
      data += k;
      length -= k;
      if (lengthRecordFill < QCLengthRecord::kSize) return;
      lengthHeader.streamLength = lengthRecord.ValidLength();
      lengthRecordFill = 0;
    }
    lengthPending = 0;
    streamHeaderSent = 1;
    owner->UnpackedHeader(&lengthHeader);
  }
  if (length != 0) owner->UnpackedData(data, length);
}

void QCUnpackEngine::Corrupt(QC_STREAM* marker) { outputFilter->Corrupt(marker); }

void QCUnpackEngine::ShowCheckedStream() { outputFilter->ShowStream(); }

void QCUnpackEngine::BeginOutsideStream() {
  // The stream opens here, before its raw bytes are folded in: leaving a
  // discarded stream behind must not clear them later.
  inVariableStream = 0;
  DiscardOff();
  if (bytesLeft != 0) verifyFilter->ClearChecksum();
  bytesLeft = 0;
}
