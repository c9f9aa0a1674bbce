// Placing what a group's verified items hold on disk (or on standard
// output with -O), in the group's turn.
#ifndef QCPACK_TOOLS_RESTORE_ENTRY_PLACER_H_
#define QCPACK_TOOLS_RESTORE_ENTRY_PLACER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qcpack/format/records.h"
#include "tools/qcpack/read/listed_items.h"
#include "tools/qcpack/restore/byte_budget.h"
#include "tools/qcpack/restore/extract.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

// Verified content a worker keeps while its group waits for its turn to be
// placed; past it (a group larger than packing makes) the group waits for
// every earlier one and places the rest as it comes.
constexpr size_t kMostDeferred = 16u << 20;

// Places what a group's verified items hold: a part written into its
// file's temporary as it comes and named once every part is in, the
// rest held until the group's turn (see PlacementOrder) and placed then;
// with -O, verified bytes go out in archive order. What it says goes to
// the group's lines.
// REQUIRES: restore and lines outlive the placer; it owns what verified
// items wait with (their bytes, a part's share of its temporary).
class EntryPlacer {
 public:
  // Verified: what the item places on disk waits for the group's turn
  // (see PlacementOrder), unless the group already had to place at once.
  struct Deferred {
    Entry entry;
    bool part = false;
    uint64_t offset = 0;
    std::shared_ptr<Extractor::File> file;  // a part's
    std::string error;                      // a part's write error
    uint64_t cut = UINT64_MAX;              // a short part's end in its file
    std::vector<unsigned char> content;     // a file of a run
    size_t lineAt = 0;                      // where its lines go among the group's
    ByteBudget::Hold hold;                  // what it holds of the read's budget
  };

  // budget: of the whole read, for what the items hold (null: none).
  EntryPlacer(Restore& restore, std::vector<Line>& lines, ByteBudget* budget = nullptr)
      : r_(restore), lines_(lines), budget_(budget) {}

  // A group begins; unit: its place among those of the pool.
  void Begin(const format::GroupBegin& begin, uint64_t unit);
  // What the index lists for the group (read first) is what it may place:
  // said at once, so that its items are placed as they verify unless an
  // earlier group that places the same names is not done.
  void PublishListed(const ListedItems& listed);
  // The part under way writes nothing more.
  void DropPart() { partFile_.reset(); }

  // An item's header is in: what it will hold while it comes and, once
  // verified, until it is placed (its content, unless streamed), taken
  // from the budget before any of it is kept. May wait for room.
  void HoldItem(const format::Item& item, bool streamed);
  // The item under way is over: what it held and did not hand to a
  // deferred placing (or to -O's lines) goes back.
  void DropItem() { itemHold_.Reset(); }
  // With -O: what the group's lines hold of the budget, until they are reported.
  ByteBudget::Hold& linesHold() { return linesHold_; }

  // A part of a large file: checked for its place, and given the file's
  // temporary (made by the first part to come) to be written into as its
  // bytes arrive. False when the part cannot be in this archive.
  bool StartPart(const format::Item& item, bool unlisted, std::string* broken);
  // Writes the next k bytes of the part under way at their place: with a
  // map, each extent's bytes at its own offset, the holes never written.
  void WritePart(const format::Item& item, uint64_t streamed, const unsigned char* data, size_t k);
  // A verified item (cut: where a short one's file ended, else UINT64_MAX):
  // counted, and what it holds placed or held for the group's turn; a
  // run's bytes are taken from *content.
  void Commit(const format::Item& item, format::ItemMark mark, uint64_t cut, std::vector<unsigned char>* content);

  // After End: places what the group's verified items hold, in its turn.
  void PlaceDeferred();
  // The group is over: later groups no longer wait for it.
  void EndTurn();

 private:
  // Held for the group's turn, or placed now when it may not wait.
  void Defer(Deferred&& d);
  // With -O: a file references share keeps its verified bytes for them.
  void Stash(const format::Item& item, const std::vector<unsigned char>& content);
  // The stored bytes of the item under way put back at their places in
  // its range, holes as zeros: what a run's file or -O is given.
  void Unmap(const format::Item& item, std::vector<unsigned char>* content);

  void Place(Deferred& d, std::vector<Line>* lines);

  // The part verified: the file gets its name when it was the last.
  void FinishPart(Deferred& d, std::vector<Line>* lines);

  Restore& r_;
  std::vector<Line>& lines_;
  uint8_t kind_ = 0;
  uint64_t group_ = 0;
  uint64_t unit_ = 0;
  std::vector<Deferred> deferred_;
  size_t deferredBytes_ = 0;
  bool direct_ = false;     // placing as items verify (after every earlier group)
  bool published_ = false;  // the group's names are known to r_.order
  // With a map: the extent the part's next bytes go to, and where it
  // starts and ends among the stored bytes.
  size_t extent_ = 0;
  uint64_t extentStart_ = 0, extentEnd_ = 0;
  std::shared_ptr<Extractor::File> partFile_;
  std::string partError_;
  ByteBudget* budget_ = nullptr;
  ByteBudget::Hold itemHold_;   // the item under way's
  ByteBudget::Hold linesHold_;  // the group's data lines' (-O)
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_ENTRY_PLACER_H_
