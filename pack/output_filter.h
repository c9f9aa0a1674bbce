// QCPackOutputFilter: the last pack stage; hands headers and bytes to the
// host through the engine.
#ifndef QCPACK_PACK_OUTPUT_FILTER_H_
#define QCPACK_PACK_OUTPUT_FILTER_H_

#include "pack/pack_filter.h"

class QCPackOutputFilter : public QCPackFilter {
 public:
  explicit QCPackOutputFilter(QCPackEngine* owner) : QCPackFilter(owner) {}

  // Nothing is held here: whether a header of the stream has gone out is
  // the engine's to know.
  void BeginStream() override {}
  // Lets the engine send the piece header when one is due (an empty list
  // included), then hands the blocks to the host, in order, as they lie.
  // Empties the list. The host sees the bytes only during its callbacks.
  // REQUIRES: the stage is the last in the engine's filter list.
  void Data(QCDataBlockList* list) override;
  // Nothing is held here.
  void EndOfData() override {}
};

#endif  // QCPACK_PACK_OUTPUT_FILTER_H_
