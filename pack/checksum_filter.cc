#include "pack/checksum_filter.h"

#include "pack/pack_engine.h"
#include "records/endian.h"

void QCChecksumFilter::BeginStream() {
  const QC_STREAM& header = owner->PieceHeader();
  active = header.streamId != QC_STREAM_ID_CSUM && !(header.mediaAttributes & MEDIA_CHECKSUMMED);
  if (active) {
    checksum.Clear();
    owner->StreamChecksummed();
  }
}

void QCChecksumFilter::Data(QCDataBlockList* list) {
  if (active) {
    for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
      checksum.Update(b->data, b->length);
    }
  }
  NextStage()->Data(list);
}

void QCChecksumFilter::EndOfData() {
  NextStage()->EndOfData();
  if (!active) return;
  QC_STREAM header;
  header.streamId = QC_STREAM_ID_CSUM;
  header.streamLength = 4;
  header.SetHeaderChecksum();
  owner->EmitHeader(&header);
  unsigned char value[4];
  qcpack::Store32(value, checksum.value);
  owner->EmitData(value, sizeof value);
}
