#include "pack/output_filter.h"

#include "pack/pack_engine.h"

void QCPackOutputFilter::Data(QCDataBlockList* list) {
  // Whether a header of the stream went out is the engine's to know: a
  // stream of length 0 goes out at Start, without this stage.
  QC_STREAM& header = owner->currentHeader;
  if (!owner->PiecesEmitted() || (header.mediaAttributes & MEDIA_VARIABLE)) {
    owner->EmitHeader(&header);
  }
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    owner->EmitData(b->data, b->length);
  }
  list->Empty();
}
