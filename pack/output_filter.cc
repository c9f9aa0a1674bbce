#include "pack/output_filter.h"

#include "pack/pack_engine.h"

void QCPackOutputFilter::BeginStream() { headerEmitted = 0; }

void QCPackOutputFilter::Data(QCDataBlockList* list) {
  QC_STREAM& header = owner->currentHeader;
  if (!headerEmitted || (header.mediaAttributes & MEDIA_VARIABLE)) {
    owner->EmitHeader(&header);
    headerEmitted = 1;
  }
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    owner->EmitData(b->data, b->length);
  }
  list->Empty();
}
