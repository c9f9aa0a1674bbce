// The decoder of a group: its records replayed into a library unpacker,
// its stream taken apart into items, each held against its digest and the
// index, and what verifies handed to the group's EntryPlacer.
#ifndef QCPACK_TOOLS_RESTORE_GROUP_READER_H_
#define QCPACK_TOOLS_RESTORE_GROUP_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/read/listed_items.h"
#include "tools/qcpack/restore/entry_placer.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

// Replays one group's records into a library unpacker and takes its
// stream apart into items; what verifies goes to its EntryPlacer.
// REQUIRES: the Restore outlives the reader; it owns its key ring, its
// hashes, the item under way and its placer.
class GroupReader : public QCStreamUnpacker {
 public:
  // budget: of the whole read, for what the group holds (null: none).
  explicit GroupReader(Restore& r, ByteBudget* budget = nullptr);

  // unit: the group's place among those of the pool, for the order of
  // what is placed on disk.
  // listed: the items the index lists for the group, when it was read
  // first; each item is restored only when it is the one listed.
  void Begin(const format::GroupBegin& begin, uint64_t unit = 0, const ListedItems* listed = nullptr);

  // Some of the group's packed records, whole frames as the scan gives them.
  void Feed(std::vector<unsigned char>& records);

  // Ends the group: why it is damaged (empty when it is not), and the lines to report.
  std::string End(const format::GroupEnd* end, const std::string& broken);

  // Why the index group's bytes could not be kept (empty when they were).
  const std::string& unkept() const { return unkept_; }
  // With Restore::holdItems: every item the group held, in order.
  std::vector<HeldItem>& held() { return held_; }

  std::vector<Line>& lines() { return lines_; }
  // With -O: what the lines hold of the budget.
  ByteBudget::Hold& linesHold() { return placer_.linesHold(); }
  // The index group's plain bytes.
  std::unique_ptr<ByteSpool>& index() { return index_; }

 private:
  enum State { kLength, kHeader, kContent, kDigest };

  void ResetAfterDamage();
  // With Restore::prefixOnly: the end of the last listed item taken.
  uint64_t NeededEnd() const;

  void UnpackedHeader(QC_STREAM* header) override;

  void UnpackedData(unsigned char* data, unsigned long length) override;

  // A whole field is in the buffer.
  void Step();
  void HeaderDone();
  void DigestDone();

  void NameDamaged(const format::Item& item, const std::string& why);

  // An item cut off by an interruption is not damaged: named once for its
  // entry, as what was under way.
  void NameInterrupted(const format::Item& item);

  // The last bytes of a part's content as they stream past.
  void KeepLast(const unsigned char* data, size_t k);

  // A short item: where its file ended, from the length its padding
  // tells (the padding's end is the content's). False when it tells none.
  bool FindCut();

  // Whether the item under way (encoded: as EncodeItem writes it) is the
  // one the index lists where it starts. If not, says so: it is not
  // restored, nor is what the index lists there.
  bool Listed(const std::vector<unsigned char>& encoded);

  // The items the index lists for the group before `at` that it did not
  // hold: named, once each.
  void NameUnheld(uint64_t at);

  // A listed item not restored: counted as named (the index's check at the
  // end says nothing more of it). False when it was named already.
  bool NameListed(const format::Item& listed);

 public:
  // After End: places what the group's verified items hold, in its turn.
  void PlaceDeferred() { placer_.PlaceDeferred(); }
  // The group is over: later groups no longer wait for it.
  void EndTurn() { placer_.EndTurn(); }

 private:
  Restore& r_;
  ByteBudget* const budget_;
  const ListedItems* listed_ = nullptr;  // null: the index is not at hand
  size_t nextListed_ = 0;                // the first listed item not met yet
  uint64_t position_ = 0;                // stream bytes taken apart so far
  uint64_t itemStart_ = 0;               // where the item under way starts
  bool unlisted_ = false;                // the item under way is not what the index lists
  // With Restore::prefixOnly: where the last item taken ends in the
  // stream, and whether the decoding stopped there.
  uint64_t neededEnd_ = UINT64_MAX;
  bool stopped_ = false;
  std::vector<HeldItem> held_;
  QCUnpackKeyRing ring_;
  format::GroupBegin begin_;
  std::unique_ptr<Hasher> groupHash_;
  std::unique_ptr<Hasher> itemHash_;
  // Of a file whose references are checked against its bytes here (no
  // copy of it is written to hash them on the way): its piece's digest.
  std::unique_ptr<Hasher> pieceHash_;
  bool HashesPiece(const format::Item& item) const;
  unsigned char groupNumber_[8] = {};
  uint16_t marker_ = 0;
  bool stray_ = false;
  bool foreignKey_ = false;
  bool checkPiece_ = false;
  bool started_ = false;
  std::string broken_;
  uint64_t consumed_ = 0;
  uint32_t items_ = 0;
  State state_ = kLength;
  size_t need_ = 2;
  std::vector<unsigned char> buffer_;
  std::vector<unsigned char> header_;
  std::vector<unsigned char> content_;
  std::unique_ptr<ByteSpool> index_;
  std::string unkept_;
  bool streaming_ = false;  // the item under way is a part, written as it comes
  size_t streamed_ = 0;
  // A streamed part's last content bytes, where a short one's padding
  // tells its length.
  std::array<unsigned char, format::kMostPaddingTail> last_{};
  size_t lastUsed_ = 0;
  uint64_t cut_ = UINT64_MAX;  // a short item's end in its file
  format::Item item_;
  std::vector<Line> lines_;
  EntryPlacer placer_{r_, lines_, budget_};  // after lines_, which it writes to
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_GROUP_READER_H_
