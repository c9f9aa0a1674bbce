// QCChecksumVerifyFilter: folds the bytes of a checksummed stream into the
// engine's verification group, at the place in the chain where they are
// the bytes the packer checksummed: first, over the packed bytes, for
// framed and encrypted streams; after decompression for the others.
//
// The stage only folds: where a group begins, is compared or abandoned is
// the engine's decision, and the "CSUM" stream's stored value is read at the
// end of that stream's own chain (QCStoredChecksumFilter).
#ifndef QCPACK_UNPACK_VERIFY_FILTER_H_
#define QCPACK_UNPACK_VERIFY_FILTER_H_

#include "unpack/unpack_filter.h"

class QCVerifyGroup;

class QCChecksumVerifyFilter : public QCUnpackFilter {
 public:
  // REQUIRES: group outlives the stage.
  QCChecksumVerifyFilter(QCUnpackEngine* owner, QCVerifyGroup* group)
      : QCUnpackFilter(owner), group(group) {}

  void Reset() override { folding = false; }
  // Folds the stream's bytes when its first header has MEDIA_CHECKSUMMED;
  // clears the bit, so the host never sees it.
  void Header(QC_STREAM* header) override;
  // Passes the list on, then folds the bytes it held: the stages below
  // have brought them into the cache by then. The list's blocks are read,
  // never changed here; the stages below may empty it.
  // REQUIRES: the blocks' bytes stay valid for the whole call.
  void Data(QCDataBlockList* list) override;
  void EndOfData() override { NextStage()->EndOfData(); }
  void Corrupt(QC_STREAM* marker) override { NextStage()->Corrupt(marker); }

 private:
  QCVerifyGroup* group;  // the engine's; not owned
  bool folding = false;
};

#endif  // QCPACK_UNPACK_VERIFY_FILTER_H_
