#include "pack/output_filter.h"

#include "pack/pack_engine.h"

void QCPackOutputFilter::Data(QCDataBlockList* list) {
  owner->EmitPieceHeaderIfDue();
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    owner->EmitData(b->data, b->length);
  }
  list->Empty();
}
