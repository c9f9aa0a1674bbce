// QCUnpackOutputFilter: the last stage of a data stream's chain; hands the
// restored bytes, and the damage the stages report, to the engine, which
// decides which header the host sees before them.
#ifndef QCPACK_UNPACK_OUTPUT_FILTER_H_
#define QCPACK_UNPACK_OUTPUT_FILTER_H_

#include "unpack/unpack_filter.h"

class QCUnpackOutputFilter : public QCUnpackFilter {
 public:
  explicit QCUnpackOutputFilter(QCUnpackEngine* owner) : QCUnpackFilter(owner) {}

  void Reset() override {}
  // The engine shows the stream's header itself, with its first bytes.
  void Header(QC_STREAM*) override {}
  // Each block goes to the host, in order, as it lies (no copy); the list
  // is emptied. REQUIRES: the engine has a stream under way.
  void Data(QCDataBlockList* list) override;
  void EndOfData() override {}
  // Damage of the stream under way.
  void Corrupt(QC_STREAM* marker) override;
};

#endif  // QCPACK_UNPACK_OUTPUT_FILTER_H_
