// How the walk's entries become groups: runs of small files (ordered by
// name extension over a window of the walk, unless in walk order) and
// the parts of a large file, each a group of its own; with every item's
// place in its group's stream kept for the index as it is cut.
#ifndef QCPACK_TOOLS_PACK_GROUPER_H_
#define QCPACK_TOOLS_PACK_GROUPER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/pack/pipeline.h"
#include "tools/qcpack/pack/same_content.h"

namespace qcpack_cli {

// Cuts the walk into groups, in a way that depends on the entries alone,
// and pushes them to the workers' queue. Used by the walk's thread alone;
// the counts and the index's items are read once the walk is done.
class Grouper {
 public:
  // The content of the entries ordered together before they are cut into
  // runs (unless in walk order), and at most how many entries that is.
  static constexpr uint64_t kSortWindow = 64u << 20;
  static constexpr size_t kSortWindowItems = 4 * format::kRunItems;
  // The index's items held in memory while the walk runs; the rest wait
  // in a temporary file.
  static constexpr size_t kIndexMemory = 8u << 20;

  // ordered: entries are ordered by their name's extension over `window`
  // bytes of the walk before they are cut into runs; else runs follow the
  // walk. hashThreads: how many threads read the files that may be copies.
  // groupBytes: the most content of a run, and the size of a part (a file
  // larger than it is cut into parts). REQUIRES: jobs outlives the grouper.
  Grouper(JobQueue& jobs, bool ordered, uint64_t window, unsigned hashThreads = 1,
          uint64_t groupBytes = format::kPartBytes)
      : jobs_(jobs), ordered_(ordered), window_(window), groupBytes_(groupBytes), same_(hashThreads) {}
  Grouper(const Grouper&) = delete;
  Grouper& operator=(const Grouper&) = delete;

  // The walk's next entry; its size is added to the console's total.
  void Add(Entry&& e, Console& console);
  // The walk is done: what waits becomes the last runs.
  void FlushRun(Console& console) { Cut(true, console); }

  uint64_t groups() const { return next_; }
  uint64_t entries() const { return entries_; }
  uint64_t size() const { return size_; }
  // Every item in its stored (compact) form, for the index.
  uint64_t indexItemCount() const { return indexItemCount_; }
  ByteSpool& indexItems() { return indexItems_; }
  // The files stored as references to an earlier file, and their bytes.
  uint64_t references() const { return references_; }
  uint64_t referencedBytes() const { return referencedBytes_; }

 private:
  // Cuts what the walk found so far into runs; a run that is not full
  // waits for more, unless final.
  void Cut(bool final, Console& console);
  // The entries added since the last cut are told whether they are copies
  // of an earlier file, all at once (their files are read in parallel).
  void FindCopies(Console& console);
  void CountReference(const Entry& e, Console& console);
  void Emit(uint8_t kind, std::vector<format::Item> items);

  JobQueue& jobs_;
  bool ordered_;
  uint64_t window_;
  uint64_t groupBytes_;
  std::vector<format::Item> pending_;
  size_t decided_ = 0;  // of pending_, those told whether they are copies
  uint64_t pendingBytes_ = 0;
  uint64_t next_ = 0;
  uint64_t entries_ = 0;
  uint64_t size_ = 0;
  ByteSpool indexItems_{kIndexMemory};
  format::IndexItemWriter indexWriter_{true};
  uint64_t indexItemCount_ = 0;
  SameContent same_;
  uint64_t references_ = 0;
  uint64_t referencedBytes_ = 0;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PACK_GROUPER_H_
