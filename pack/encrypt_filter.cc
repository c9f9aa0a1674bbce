#include "pack/encrypt_filter.h"

#include "records/endian.h"

namespace {
constexpr uint32_t kCountSize = 4;
}  // namespace

void QCEncryptFilter::Data(QCDataBlockList* list) {
  const bool lastList = owner->LastListOfStream();
  Gather(*list, [this, lastList](unsigned char* plain, uint32_t n, bool lastOfList) {
    SendBuffer(plain, n, lastList && lastOfList);
  });
  list->Empty();
}

void QCEncryptFilter::SendBuffer(unsigned char* plain, uint32_t n, bool finalPiece) {
  // Set before every piece, so a cipher never carries the mark over. A
  // cipher that does not know the option refuses it and is unaffected.
  plugIn->SetOption(QC_OPTION_FINAL_PIECE, finalPiece ? 1 : 0);
  QC_CODEC_DATA io = {n, plain, 0, nullptr};
  int failed = plugIn->Encode(&io);
  gathered = 0;
  if (failed != 0 || (io.packedData == nullptr && io.packedLength != 0) ||
      io.packedLength > 0xFFFFFFFFu - kCountSize) {
    // Fail closed: the plaintext is dropped and the stored output records
    // the loss in-band, outside the stream's checksum. The stream's header
    // goes out first if nothing of it has, announcing no bytes, so the
    // marker follows the stream it belongs to.
    if (!owner->PiecesEmitted()) {
      owner->WithheldPiece();
      QCDataBlockList none;
      NextStage()->Data(&none);
    }
    QC_STREAM marker;
    marker.streamId = QC_STREAM_ID_CRPT;
    marker.mediaAttributes = MEDIA_ENCRYPTED;
    owner->EmitHeader(&marker);
    return;
  }
  unsigned char count[kCountSize];
  qcpack::Store32(count, io.packedLength);
  QCLocalBlockList<2> piece;
  piece.AppendLocal(count, kCountSize);
  piece.AppendLocal(io.packedData, io.packedLength);
  owner->EncryptedPiece(uint32_t(io.packedLength + kCountSize), finalPiece);
  NextStage()->Data(&piece);
}
