// QCPackOutputFilter: the last pack stage; hands headers and bytes to the
// host through the engine.
#ifndef QCPACK_PACK_OUTPUT_FILTER_H_
#define QCPACK_PACK_OUTPUT_FILTER_H_

#include "pack/pack_filter.h"

class QCPackOutputFilter : public QCPackFilter {
 public:
  explicit QCPackOutputFilter(QCPackEngine* owner) : QCPackFilter(owner) {}

  // Nothing is held here.
  void BeginStream() override {}
  // Emits the engine's current header when none has gone out for the
  // stream yet, or before every list while the stream is variable (an
  // empty list included); then the blocks, in order. Empties the list.
  // The host sees the header and the bytes only during its callbacks.
  // REQUIRES: the stage is the last in the engine's filter list.
  void Data(QCDataBlockList* list) override;
  // Nothing is held here.
  void EndOfData() override {}
};

#endif  // QCPACK_PACK_OUTPUT_FILTER_H_
