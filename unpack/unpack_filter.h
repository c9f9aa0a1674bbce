// QCUnpackFilter: the abstract unpack stage.
//
// The engine links the stages of the current stream in the order data
// flows; the stage below a stage is its next element. A stage passes on
// every operation it does not act on, unchanged. Stages decide nothing
// about a stream's state: they report what they find (damage, a piece
// still half read) and the engine's one state machine decides.
#ifndef QCPACK_UNPACK_UNPACK_FILTER_H_
#define QCPACK_UNPACK_UNPACK_FILTER_H_

#include "qcpack/stream.h"
#include "records/data_block.h"
#include "records/object_list.h"

class QCUnpackEngine;

class QCUnpackFilter : public QListElement {
 public:
  explicit QCUnpackFilter(QCUnpackEngine* owner) : owner(owner) {}

  // Forgets all per-stream state.
  virtual void Reset() = 0;
  // A stream (firstPiece set) or one of its pieces begins.
  // REQUIRES: header stays valid until the next Header or Reset; a stage
  // may rewrite it for the stages after it (restored length, cleared bits).
  virtual void Header(QC_STREAM* header) = 0;
  // Bytes of the current stream, in order. The list and its blocks stay
  // the caller's, valid only during the call; a stage that consumes blocks
  // empties the list.
  virtual void Data(QCDataBlockList* list) = 0;
  // The last byte the current header announced has been passed in.
  virtual void EndOfData() = 0;
  // A damage marker on its way to the output stage; valid during the call.
  virtual void Corrupt(QC_STREAM* marker) = 0;
  // True while the stage holds part of a piece or frame whose rest has not
  // come: the stream cannot end here without losing bytes.
  virtual bool HoldsPartialPiece() const { return false; }

 protected:
  QCUnpackFilter* NextStage() const { return static_cast<QCUnpackFilter*>(next); }
  // The marker this stage passes on next stands for cause (QCMarkerCause),
  // not for damage; to be called just before its Corrupt.
  void NextMarkerCause(int cause);

  QCUnpackEngine* owner;  // not owned
};

// A damage marker: a new record named "CRPT" with the bit of the stage
// that found the damage.
inline QC_STREAM MakeDamageMarker(uint16_t stageBit) {
  QC_STREAM marker;
  marker.streamId = QC_STREAM_ID_CRPT;
  marker.mediaAttributes = stageBit;
  return marker;
}

#endif  // QCPACK_UNPACK_UNPACK_FILTER_H_
