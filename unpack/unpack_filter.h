// QCUnpackFilter: the abstract unpack stage.
//
// The engine links the stages of the current stream in the order data
// flows; the stage below a stage is its next element. A stage passes on
// every operation it does not act on, unchanged.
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
  // A header enters; the pointer is always the engine's currentHeader,
  // which a stage may rewrite for the stages after it.
  virtual void Header(QC_STREAM* header) = 0;
  // Bytes of the current stream. The list stays the caller's; a stage that
  // consumes its blocks empties it.
  virtual void Data(QCDataBlockList* list) = 0;
  // The last byte the header announced has been passed in.
  virtual void EndOfData() = 0;
  // A damage marker on its way to the output stage.
  virtual void Corrupt(QC_STREAM* marker) = 0;

 protected:
  QCUnpackFilter* NextStage() const { return static_cast<QCUnpackFilter*>(next); }

  QCUnpackEngine* owner;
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
