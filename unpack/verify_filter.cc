/*
 * Header settles once per stream whether Data folds; Data then feeds the engine's group in arrival
 * order and hands every list on.
 */
#include "unpack/verify_filter.h"

#include "unpack/verify_group.h"

void QCChecksumVerifyFilter::Header(QC_STREAM* header) {
  // A stream is checksummed as a whole: later pieces follow the first.
  if (header->firstPiece != 0) folding = (header->mediaAttributes & MEDIA_CHECKSUMMED) != 0;
  header->mediaAttributes &= ~MEDIA_CHECKSUMMED;
  NextStage()->Header(header);
}

void QCChecksumVerifyFilter::Data(QCDataBlockList* list) {
  if (!folding) {
    NextStage()->Data(list);
    return;
  }
  constexpr size_t kHeld = 4;
  // A fifth block would overrun the arrays below, so longer lists are folded before a later stage
  // can empty them.
  if (list->Count() > kHeld) {  // rare: fold in order first
    for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
      group->Fold(b->data, b->length);
    }
    NextStage()->Data(list);
    return;
  }
  // These saved pointers and lengths outlive an emptied list; the bytes themselves are not copied.
  const unsigned char* data[kHeld];
  uint32_t length[kHeld];
  size_t held = 0;
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    data[held] = b->data, length[held] = b->length, ++held;
  }
  NextStage()->Data(list);
  for (size_t i = 0; i < held; ++i) group->Fold(data[i], length[i]);
}
