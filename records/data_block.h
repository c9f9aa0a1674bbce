// QCDataBlock and QCDataBlockList: stream bytes on their way between stages.
//
// A block names bytes it does not own; they belong to whoever made the
// block and stay valid until the call the block was handed to returns. A
// list owns its blocks and lives for one call into a stage.
#ifndef QCPACK_RECORDS_DATA_BLOCK_H_
#define QCPACK_RECORDS_DATA_BLOCK_H_

#include <cstdint>

#include "records/object_list.h"

class QCDataBlock : public QListElement {
 public:
  QCDataBlock(unsigned char* data, uint32_t length) : data(data), length(length) {}

  unsigned char* data;
  uint32_t length;
};

class QCDataBlockList : public QObjectList {
 public:
  QCDataBlockList() = default;

  // Appends a new block for (data, length).
  void Append(unsigned char* data, uint32_t length) {
    AddItem(new QCDataBlock(data, length));
  }
  // Appends blocks for a range of any size, each shorter than 4 GiB.
  void AppendRange(unsigned char* data, uint64_t length);

  QCDataBlock* First() const { return static_cast<QCDataBlock*>(first); }
  static QCDataBlock* Next(const QCDataBlock* block) {
    return static_cast<QCDataBlock*>(block->next);
  }
  // Sum of the blocks' lengths.
  uint64_t TotalLength() const;
};

#endif  // QCPACK_RECORDS_DATA_BLOCK_H_
