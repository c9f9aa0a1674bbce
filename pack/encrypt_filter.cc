#include "pack/encrypt_filter.h"

#include <algorithm>

#include "pack/gather.h"
#include "pack/pack_engine.h"
#include "records/endian.h"

namespace {
constexpr uint32_t kMaxCapacity = 0xFFFF;
constexpr uint32_t kCountSize = 4;
}  // namespace

QCEncryptFilter::~QCEncryptFilter() {
  if (endec != nullptr) {
    if (endec->IsOpen()) endec->Close();
    component.FreeEnDec(endec);
    endec = nullptr;
  }
}

int QCEncryptFilter::SetUp() {
  if (endec != nullptr) return endec->IsOpen();
  if (component.Initialize(QString("ENC"), owner->encryptionId) == 0) return 0;
  if (component.AllocateEnDec(&endec) != 0) {
    endec = nullptr;
    return 0;
  }
  endec->Open(CODEC_MODE_PACK, owner->key);
  endec->GetInputBuffer(&frameBuffer, &frameCapacity);
  if (frameBuffer == nullptr || frameCapacity == 0) return 0;
  frameCapacity = std::min(frameCapacity, kMaxCapacity);
  inPlace = (endec->GetCapabilities() & QC_CAPABILITY_INPUT_IN_PLACE) != 0;
  return endec->IsOpen();
}

void QCEncryptFilter::BeginStream() {
  owner->currentHeader.encryptionAlgorithm = owner->encryptionId;
}

void QCEncryptFilter::Data(QCDataBlockList* list) {
  if (inPlace) {
    qcpack::GatherInto(*list, frameBuffer, frameCapacity, &gathered, [this] { SendBuffer(); },
                       [this](unsigned char* p, uint32_t n) { SendBuffer(p, n); });
  } else {
    qcpack::GatherInto(*list, frameBuffer, frameCapacity, &gathered, [this] { SendBuffer(); });
  }
  list->Empty();
}

void QCEncryptFilter::EndOfData() { NextStage()->EndOfData(); }

void QCEncryptFilter::SendBuffer(unsigned char* plain, uint32_t n) {
  QC_CODEC_DATA io = {n, plain, 0, nullptr};
  int failed = endec->Encode(&io);
  gathered = 0;
  if (failed != 0 || (io.packedData == nullptr && io.packedLength != 0) ||
      io.packedLength > 0xFFFFFFFFu - kCountSize) {
    // Fail closed: the plaintext is dropped and the stored output records
    // the loss in-band, outside the stream's checksum. The stream's header
    // goes out first if nothing of it has, announcing no bytes, so the
    // marker follows the stream it belongs to.
    QC_STREAM& header = owner->currentHeader;
    if (!owner->PiecesEmitted()) {
      header.mediaAttributes |= MEDIA_ENCRYPTED;
      header.streamLength = 0;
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
  QC_STREAM& header = owner->currentHeader;
  header.mediaAttributes |= MEDIA_ENCRYPTED;
  header.streamLength = uint32_t(io.packedLength + kCountSize);
  NextStage()->Data(&piece);
}
