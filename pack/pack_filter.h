// QCPackFilter: the abstract pack stage.
//
// Stages are linked in the engine's filter list in the order data flows;
// the stage below a stage is its next element. A stage hands bytes on in a
// list of its own (or passes on the list it got) and must be done with
// every list before its Data returns.
#ifndef QCPACK_PACK_PACK_FILTER_H_
#define QCPACK_PACK_PACK_FILTER_H_

#include "records/data_block.h"
#include "records/object_list.h"

class QCPackEngine;

class QCPackFilter : public QListElement {
 public:
  explicit QCPackFilter(QCPackEngine* owner) : owner(owner) {}

  // A stream of non-zero length begins; currentHeader, frameHeader and
  // bytesLeft of the engine are already set.
  virtual void BeginStream() = 0;
  // Bytes of the current stream. The list stays the caller's.
  virtual void Data(QCDataBlockList* list) = 0;
  // The current stream has all its bytes (or is flushed, at the last stage).
  virtual void EndOfData() = 0;

 protected:
  QCPackFilter* NextStage() const { return static_cast<QCPackFilter*>(next); }

  QCPackEngine* owner;
};

#endif  // QCPACK_PACK_PACK_FILTER_H_
