// QCPackOutputFilter: the last pack stage; hands headers and bytes to the
// host through the engine.
#ifndef QCPACK_PACK_OUTPUT_FILTER_H_
#define QCPACK_PACK_OUTPUT_FILTER_H_

#include "pack/pack_filter.h"

class QCPackOutputFilter : public QCPackFilter {
 public:
  explicit QCPackOutputFilter(QCPackEngine* owner) : QCPackFilter(owner) {}

  void BeginStream() override;
  // Emits the current header when none has gone out for the stream yet, or
  // before every list while the stream is variable (an empty list
  // included); then the blocks, in order. Empties the list.
  void Data(QCDataBlockList* list) override;
  void EndOfData() override {}

 private:
  int headerEmitted = 0;
};

#endif  // QCPACK_PACK_OUTPUT_FILTER_H_
