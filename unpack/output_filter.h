// QCUnpackOutputFilter: the last unpack stage; hands restored headers,
// bytes and damage markers to the host through the engine.
#ifndef QCPACK_UNPACK_OUTPUT_FILTER_H_
#define QCPACK_UNPACK_OUTPUT_FILTER_H_

#include "unpack/unpack_filter.h"

class QCUnpackOutputFilter : public QCUnpackFilter {
 public:
  explicit QCUnpackOutputFilter(QCUnpackEngine* owner) : QCUnpackFilter(owner) {}

  void Reset() override { headerDelivered = 0; }
  // A header of a stream with bytes waits for them, so the stages before
  // this one can still rewrite the engine's current header.
  void Header(QC_STREAM* header) override;
  void Data(QCDataBlockList* list) override;
  void EndOfData() override {}
  // Delivers the first marker of a stream (after an identifier-only header
  // when nothing of the stream went out) and puts the engine into
  // discarding; later markers of the stream are dropped.
  void Corrupt(QC_STREAM* marker) override;

  // Before a marker that does not travel the chain: when nothing of the
  // last stream went to the host, a header holding its identifier goes
  // first, so the marker is not taken for the stream before it.
  void ShowStream();

 private:
  int headerDelivered = 0;
  uint32_t streamId = 0;  // of the last stream whose header came here
};

#endif  // QCPACK_UNPACK_OUTPUT_FILTER_H_
