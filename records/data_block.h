// QCDataBlock and QCDataBlockList: stream bytes on their way between stages.
//
// A block names bytes it does not own; they belong to whoever made the
// block and stay valid until the call the block was handed to returns. A
// list owns its blocks and lives for one call into a stage.
#ifndef QCPACK_RECORDS_DATA_BLOCK_H_
#define QCPACK_RECORDS_DATA_BLOCK_H_

#include <cstdint>
#include <new>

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

// A list whose blocks (at most kSlots) live inside it, for the lists a
// stage makes for one call: handing bytes on then allocates nothing. It
// owns no heap blocks: Empty() only unlinks, and the blocks end with it.
template <int kSlots>
class QCLocalBlockList : public QCDataBlockList {
 public:
  QCLocalBlockList() { ownsItems = false; }
  ~QCLocalBlockList() override {
    Empty();
    for (int i = 0; i < used_; ++i) Slot(i)->~QCDataBlock();
  }

  // REQUIRES: fewer than kSlots blocks appended before.
  void AppendLocal(unsigned char* data, uint32_t length) {
    AddItem(new (slots_[used_++]) QCDataBlock(data, length));
  }

 private:
  QCDataBlock* Slot(int i) { return std::launder(reinterpret_cast<QCDataBlock*>(slots_[i])); }

  alignas(QCDataBlock) unsigned char slots_[kSlots][sizeof(QCDataBlock)];
  int used_ = 0;
};

// Longest block QCDataBlockList::AppendRange makes; a range up to this
// length is one block.
constexpr uint64_t kQCMaxRangeBlock = 0xFFFF0000u;

// Calls hand(list) with a list of the range's bytes: one block held inside
// the list, the common case, or blocks under 4 GiB each for a longer range.
template <typename Hand>
void HandOnRange(unsigned char* data, uint64_t length, Hand hand) {
  if (length <= kQCMaxRangeBlock) {
    QCLocalBlockList<1> list;
    list.AppendLocal(data, static_cast<uint32_t>(length));
    hand(&list);
  } else {
    QCDataBlockList list;
    list.AppendRange(data, length);
    hand(&list);
  }
}

#endif  // QCPACK_RECORDS_DATA_BLOCK_H_
