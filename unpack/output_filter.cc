/*
 * Forwards blocks in list order to DeliverData and markers to Damage, adding no state or check.
 */
#include "unpack/output_filter.h"

#include "unpack/unpack_engine.h"

void QCUnpackOutputFilter::Data(QCDataBlockList* list) {
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    owner->DeliverData(b->data, b->length);
  }
  list->Empty();
}

void QCUnpackOutputFilter::Corrupt(QC_STREAM* marker) { owner->Damage(marker); }
