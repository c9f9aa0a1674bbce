#include "unpack/output_filter.h"

#include "unpack/unpack_engine.h"

void QCUnpackOutputFilter::Header(QC_STREAM* header) {
  headerDelivered = 0;
  // A later piece of a variable stream continues the stream the host has
  // already been shown.
  const bool laterPiece = (header->mediaAttributes & MEDIA_VARIABLE) && header->firstPiece == 0;
  if (!laterPiece) streamShown = 0;
  streamId = header->streamId;
  if (header->streamLength == 0) {
    owner->DeliverHeader(header);
    headerDelivered = 1;
    streamShown = 1;
  }
}

void QCUnpackOutputFilter::Data(QCDataBlockList* list) {
  if (!headerDelivered) {
    if (streamShown) {
      owner->DeliverHeader(&owner->currentHeader);
    } else {
      // Nothing of the stream went out under its first piece (it had no
      // bytes, or never came): this piece's header opens it for the host.
      QC_STREAM opening;
      opening.CopyFrom(&owner->currentHeader);
      opening.firstPiece = 1;
      owner->DeliverHeader(&opening);
    }
    headerDelivered = 1;
    streamShown = 1;
  }
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    owner->DeliverData(b->data, b->length);
  }
  list->Empty();
}

void QCUnpackOutputFilter::Corrupt(QC_STREAM* marker) {
  if (owner->discarding) return;
  owner->discarding = 1;
  ShowStream();
  headerDelivered = 1;
  owner->DeliverHeader(marker);
}

void QCUnpackOutputFilter::ShowStream() {
  if (streamShown) return;
  QC_STREAM identifierOnly;
  identifierOnly.streamId = streamId;
  owner->DeliverHeader(&identifierOnly);
  streamShown = 1;
}
