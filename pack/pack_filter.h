// QCPackFilter: the abstract pack stage.
//
// Stages are linked in the engine's filter list in the order data flows;
// the stage below a stage is its next element. A stage hands bytes on in a
// list of its own (or passes on the list it got) and must be done with
// every list before its Data returns. Stages change none of the engine's
// state themselves: they read it through its const calls and report what
// they hand on (a frame, a piece, a checksummed stream), and the engine
// sets the piece header from the report. The engine owns its stages and
// deletes them through the virtual destructor.
#ifndef QCPACK_PACK_PACK_FILTER_H_
#define QCPACK_PACK_PACK_FILTER_H_

#include "records/data_block.h"
#include "records/object_list.h"

class QCPackEngine;

class QCPackFilter : public QListElement {
 public:
  // "*owner" must outlive the stage (the engine deletes its stages).
  explicit QCPackFilter(QCPackEngine* owner) : owner(owner) {}

  // A stream of non-zero length begins.
  // REQUIRES: the engine's piece header and frame header are set for it;
  // called on every stage, first to last.
  virtual void BeginStream() = 0;
  // Bytes of the current stream. The list and the bytes stay the caller's;
  // both are valid only during the call, and a stage may empty the list.
  // REQUIRES: BeginStream() for the current stream (the last stage also
  // gets an empty list from a flush).
  virtual void Data(QCDataBlockList* list) = 0;
  // The current stream has all its bytes (or is flushed, at the last
  // stage). A stage passes it on to the next one, unless it is the last.
  // REQUIRES: BeginStream() for the current stream.
  virtual void EndOfData() = 0;

 protected:
  // REQUIRES: this stage is not the last (the output stage).
  QCPackFilter* NextStage() const { return static_cast<QCPackFilter*>(next); }

  QCPackEngine* owner;  // not owned
};

#endif  // QCPACK_PACK_PACK_FILTER_H_
