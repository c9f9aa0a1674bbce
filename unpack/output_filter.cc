#include "unpack/output_filter.h"

#include "unpack/unpack_engine.h"

void QCUnpackOutputFilter::Header(QC_STREAM* header) {
  headerDelivered = 0;
  // A later piece of a variable stream continues the stream the host has
  // already been shown.
  const bool laterPiece = (header->mediaAttributes & MEDIA_VARIABLE) && header->firstPiece == 0;
  if (!laterPiece) owner->streamHeaderSent = 0;
  streamId = header->streamId;
  if (header->streamLength == 0) {
    owner->DeliverHeader(header);
    headerDelivered = 1;
  }
}

void QCUnpackOutputFilter::Data(QCDataBlockList* list) {
  // Bytes never go out without a header before them: when nothing of the
  // stream reached the host under its first piece (that piece had no
  // bytes, or never came), this piece's header opens the stream instead.
  const bool unopened = !owner->streamHeaderSent && owner->lengthPending == 0;
  if (!headerDelivered || unopened) {
    if (unopened) {
      QC_STREAM opening;
      opening.CopyFrom(&owner->currentHeader);
      opening.firstPiece = 1;
      owner->DeliverHeader(&opening);
    } else {
      owner->DeliverHeader(&owner->currentHeader);
    }
    headerDelivered = 1;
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
  if (owner->streamHeaderSent) return;
  QC_STREAM identifierOnly;
  identifierOnly.streamId = streamId;
  owner->lengthPending = 0;  // its length header will not come now
  owner->DeliverHeader(&identifierOnly);
}
