#include "pack/pack_engine.h"

#include <algorithm>

#include "pack/checksum_filter.h"
#include "pack/compress_filter.h"
#include "pack/encrypt_filter.h"
#include "pack/output_filter.h"
#include "records/data_block.h"

QCPackEngine::QCPackEngine() = default;

QCPackEngine::~QCPackEngine() {
  while (filters.first != nullptr) {
    QListElement* stage = filters.first;
    filters.RemoveItem(stage);
    delete stage;
  }
}

int QCPackEngine::Init(QCStreamPacker* packer, unsigned short compression,
                       unsigned short encryption, const QString& keyText,
                       const QDataThrottle* hostThrottle) {
  owner = packer;
  compressionId = compression;
  encryptionId = encryption;
  key = keyText;
  throttle = hostThrottle;
  return BuildFilters();
}

int QCPackEngine::BuildFilters() {
  if (compressionId != 0) {
    auto* stage = new QCCompressFilter(this);
    filters.AddItem(stage);
    if (stage->SetUp() == 0) return 1;
  }
  if (encryptionId != 0) {
    auto* stage = new QCEncryptFilter(this);
    filters.AddItem(stage);
    if (stage->SetUp() == 0) return 2;
  }
  filters.AddItem(new QCChecksumFilter(this));
  filters.AddItem(new QCPackOutputFilter(this));
  return 0;
}

QCPackFilter* QCPackEngine::FirstStage() const {
  return static_cast<QCPackFilter*>(filters.first);
}

QCPackFilter* QCPackEngine::LastStage() const {
  return static_cast<QCPackFilter*>(filters.last);
}

void QCPackEngine::Start(QC_STREAM* header) {
  currentHeader.CopyFrom(header);
  auto frameAttributes =
      static_cast<uint16_t>(currentHeader.mediaAttributes & QCFrameHeader::kAttributeMask);
  frameHeader.Set(currentHeader.streamLength, frameAttributes);
  bytesLeft = currentHeader.streamLength;
  framesSent = 0;
  piecesEmitted = false;
  started = true;
  overfed = 0;
  if (bytesLeft == 0) {
    EmitPieceHeader();
    return;
  }
  if (compressionId != 0 || encryptionId != 0) {
    currentHeader.mediaAttributes |= MEDIA_VARIABLE;
    currentHeader.streamLength += QCFrameHeader::kSize;
  }
  // The stream's headers name the codecs of the chain.
  if (compressionId != 0) currentHeader.compressionAlgorithm = compressionId;
  if (encryptionId != 0) currentHeader.encryptionAlgorithm = encryptionId;
  for (QListElement* s = filters.first; s != nullptr; s = s->next) {
    static_cast<QCPackFilter*>(s)->BeginStream();
  }
}

void QCPackEngine::MarkEnd() {
  currentHeader.SetHeaderChecksum();
  if (framesSent == 0) {
    currentHeader.mediaAttributes &= ~MEDIA_VARIABLE;
  } else {
    currentHeader.mediaAttributes |= MEDIA_VARIABLE_END;
  }
}

void QCPackEngine::Add(unsigned char* data, unsigned long length) {
  // Bytes the stream does not expect (beyond its length, after its end, or
  // before any Start) are dropped: packed, they would run bytesLeft below
  // zero, and the stream would never be ended or checksummed.
  const uint64_t taken = std::min<uint64_t>(length, bytesLeft);
  overfed += length - taken;
  if (taken == 0) return;
  const bool last = taken == bytesLeft;
  // The end marking comes before the last bytes enter the chain, so every
  // piece made from them carries it.
  if (last && (currentHeader.mediaAttributes & MEDIA_VARIABLE)) MarkEnd();
  lastListOfStream = last;
  HandOnRange(data, taken, [this](QCDataBlockList* list) { FirstStage()->Data(list); });
  lastListOfStream = false;
  bytesLeft -= taken;
  if (bytesLeft == 0) FirstStage()->EndOfData();
}

void QCPackEngine::FlushStream() {
  // Before the first Start there is no stream, only a header never set.
  if (!started) return;
  if (currentHeader.mediaAttributes & MEDIA_VARIABLE) {
    MarkEnd();
    // The closing header of a variable stream announces no bytes, and goes
    // out even when no frame was made but pieces were: the unpacker must
    // see where the stream ends, since no checksum stream follows it.
    currentHeader.streamLength = 0;
    if (piecesEmitted) currentHeader.mediaAttributes |= MEDIA_VARIABLE | MEDIA_VARIABLE_END;
  } else if (piecesEmitted && bytesLeft != 0) {
    // A whole stream cut short by its host after some of its bytes: the
    // same closing header tells the unpacker that the stream ends here on
    // purpose, not where its input was cut.
    currentHeader.streamLength = 0;
    currentHeader.mediaAttributes |= MEDIA_VARIABLE | MEDIA_VARIABLE_END;
  }
  QCDataBlockList empty;
  LastStage()->Data(&empty);
  bytesLeft = 0;
  LastStage()->EndOfData();
}

// ---- To the host -----------------------------------------------------------

void QCPackEngine::EmitPieceHeader() {
  piecesEmitted = true;
  EmitHeader(&currentHeader);
}

void QCPackEngine::EmitHeader(QC_STREAM* header) {
  if (sealHeaders) {
    header->mediaAttributes |= MEDIA_SEALED;
    header->SetHeaderChecksum();
  }
  owner->PackedHeader(header);
  header->mediaAttributes &= ~MEDIA_EMBEDDED_LENGTH;
  header->firstPiece = 0;
}

void QCPackEngine::EmitData(unsigned char* data, unsigned long length) {
  owner->PackedBytes(data, length);
}
