#include "unpack/router.h"

#include "unpack/frame_reader.h"
#include "unpack/piece_filter.h"
#include "unpack/unpack_engine.h"
#include "unpack/verify_filter.h"

// The end of the front chain: plaintext frames go to the reader, damage
// to the reader's damage path.
class QCFrameSink : public QCUnpackFilter {
 public:
  QCFrameSink(QCUnpackEngine* owner, QCFrameReader* reader) : QCUnpackFilter(owner), reader(reader) {}

  void Reset() override {}
  void Header(QC_STREAM*) override {}
  void Data(QCDataBlockList* list) override {
    for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
      reader->Data(b->data, b->length);
    }
    list->Empty();
  }
  void EndOfData() override {}
  void Corrupt(QC_STREAM* marker) override { reader->Damage(marker); }

 private:
  QCFrameReader* reader;
};

QCUnpackRouter::QCUnpackRouter(QCUnpackEngine* feed, QCFrameReader* frames)
    : engine(feed), reader(frames) {
  frontChain.ownsItems = false;
}

QCUnpackRouter::~QCUnpackRouter() { frontChain.Empty(); }

void QCUnpackRouter::Header(QC_STREAM* header) {
  if (header->streamId == QC_STREAM_ID_CRPT) {
    StoredMarker(header);
    return;
  }
  // The packer ends every framed stream with its final frame before the
  // stream's "CSUM" stream; a framed stream still open here lost frames or
  // was misread from a damaged frame header.
  if (header->streamId == QC_STREAM_ID_CSUM && reader->IsFramed() && FramedStreamOpen()) {
    QC_STREAM marker = MakeDamageMarker(MEDIA_COMPRESSED);
    reader->Damage(&marker);
  }
  if (header->compressionAlgorithm == FRAMED_STREAM_ALGORITHM) {
    FramedHeader(header);
    return;
  }
  // A new stream while a checksummed framed stream was cut short: no
  // "CSUM" stream came for what the reader folded.
  if (header->firstPiece != 0 && header->streamId != QC_STREAM_ID_CSUM && !reader->BetweenStreams()) {
    engine->Verifier()->ClearChecksum();
  }
  reader->Header(header);
  engine->expectedPlainLength = 0;
  engine->Header(header, /*fromHost=*/true);
}

bool QCUnpackRouter::FramedStreamOpen() const {
  if (reader->Dropping()) return false;
  if (!reader->BetweenStreams()) return true;
  // Ciphertext that did not make a whole piece never reached the reader.
  return framedEncrypted && frontDecrypt &&
         (frontDecrypt->LengthBytesLeft() != 4 || frontDecrypt->Gathered() != 0);
}

void QCUnpackRouter::FramedHeader(QC_STREAM* header) {
  const bool opensStream = reader->BetweenStreams() || header->firstPiece != 0 ||
                           header->streamId != reader->StreamId();
  reader->Header(header);
  if (opensStream) {
    engine->BeginOutsideStream();
    // A framed stream is verified on its own: its checksum stream follows
    // it directly, so anything still held belongs to a stream whose
    // checksum stream never came (cut short, or its header damaged).
    engine->Verifier()->ClearChecksum();
  }
  framedChecksummed = (header->mediaAttributes & MEDIA_CHECKSUMMED) != 0;
  framedEncrypted = (header->mediaAttributes & MEDIA_ENCRYPTED) != 0;
  // A flushed framed stream ends with a header that announces no bytes;
  // no "CSUM" stream follows it.
  if ((header->mediaAttributes & MEDIA_VARIABLE_END) && header->streamLength == 0) {
    engine->Verifier()->ClearChecksum();
  }
  if (!framedEncrypted || reader->Dropping()) return;
  if (!frontDecrypt) {
    frontDecrypt.reset(new QCDecryptFilter(engine));
    frameSink.reset(new QCFrameSink(engine, reader));
    frontChain.AddItem(frontDecrypt.get());
    frontChain.AddItem(frameSink.get());
  }
  frontHeader.CopyFrom(header);
  frontDecrypt->Header(&frontHeader);
}

void QCUnpackRouter::Data(unsigned char* data, unsigned long length) {
  if (!reader->IsFramed()) {
    engine->Data(data, length);
    return;
  }
  if (length == 0 || reader->Dropping()) return;
  // Folded after the decryption or the reader has read the bytes, which are
  // then in the cache (see the checksum stage).
  const bool fold = framedChecksummed;
  if (framedEncrypted) {
    HandOnRange(data, length, [this](QCDataBlockList* list) { frontDecrypt->Data(list); });
  } else {
    reader->Data(data, length);
  }
  if (fold) engine->Verifier()->Fold(data, length);
}

void QCUnpackRouter::StoredMarker(const QC_STREAM* header) {
  QC_STREAM marker = MakeDamageMarker(header->mediaAttributes & MEDIA_ENCRYPTED ? MEDIA_ENCRYPTED
                                                                                : MEDIA_CHECKSUMMED);
  if (reader->IsFramed()) {
    reader->Damage(&marker);
  } else {
    engine->Corrupt(&marker);
  }
}
