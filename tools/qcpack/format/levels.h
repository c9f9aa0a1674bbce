// Levels: what an archive's index says beyond its own groups, so that a
// later archive can be made against it and store only what changed.
//
// With the header flag kFlagLevels the index stream goes on after what was
// left out with a level section: the table of bases (the archives that hold
// entries this one lists but does not store), a stamp (change time and
// inode) of every file the walk found, and the entries kept from a base.
// The section is part of the index stream, so the index digest, and with
// it the archive digest (a MAC under a key), covers it.
#ifndef QCPACK_TOOLS_FORMAT_LEVELS_H_
#define QCPACK_TOOLS_FORMAT_LEVELS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/byte_spool.h"

namespace qcpack_cli {
namespace format {

// The most bases a level names, and the longest name hint of one.
constexpr size_t kMostBases = 4096;
constexpr size_t kMostBaseName = 255;

// A base as the level's table names it.
struct LevelBase {
  Digest digest{};    // its trailer's archive digest (a MAC under a key)
  uint64_t size = 0;  // its bytes
  uint64_t kept = 0;  // the entries of this level it holds
  std::string name;   // its file name when the level was made: a hint
};

// What a file was on its file system when the walk found it, beyond what
// its item stores: what a later walk holds it to before keeping it.
struct Stamp {
  uint64_t entry = 0;  // the entry number in its archive's walk
  // The change time less the modification time, in nanoseconds (modulo
  // 2^64): 0 or nearly for a file written once, and so stored in a byte
  // or two where the time itself would take six.
  uint64_t ctimeLess = 0;
  uint64_t ino = 0;
};
// A file's change time less its modification time, as a stamp holds it.
inline uint64_t CtimeLess(int64_t ctimeSec, uint32_t ctimeNsec, int64_t mtimeSec, uint32_t mtimeNsec) {
  return (static_cast<uint64_t>(ctimeSec) - static_cast<uint64_t>(mtimeSec)) * 1000000000u + ctimeNsec - mtimeNsec;
}

// An entry the level lists but a base holds: its item header as the
// level's walk found it (its entry number is the level's own), and where
// its bytes are: the base (an ordinal into the level's table) and the
// entry's number there.
struct KeptItem {
  uint32_t base = 0;
  uint64_t baseEntry = 0;
  Item item;
};

// Writes a level section: the stamps and the kept items as the walk finds
// them, the bases at the end. Holds the section's bytes, a few bytes a
// stamp and a compact item a kept entry.
class LevelWriter {
 public:
  // The stamps and kept items wait in spools: a few bytes in memory, the
  // rest in scratch files, however many entries the walk finds.
  LevelWriter() : stamps_(kSpoolMemory), keptBytes_(kSpoolMemory) {}
  // REQUIRES: entries in increasing order.
  void AddStamp(const Stamp& stamp);
  // REQUIRES: in increasing order of the item's entry.
  void AddKept(uint32_t base, uint64_t baseEntry, const Item& item);
  uint64_t keptCount() const { return keptCount_; }
  // False when a spool could not be written (why in failure()).
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The section's head: the bases and the counts; the stamps and the kept
  // items follow it, as spooled (stamps(), kept()).
  std::vector<unsigned char> EncodeHead(const std::vector<LevelBase>& bases) const;
  ByteSpool& stamps() { return stamps_; }
  ByteSpool& kept() { return keptBytes_; }
  // The section: bases (a count, then each: digest 32, size 8, kept as Var,
  // name as Var length and bytes), the count of stamps and the count of
  // kept items (each Var), the stamps (each: entry as the
  // difference from one more than the one before, the change time less
  // the modification time (SignedVar), the inode (SignedVar, from the one
  // before)), kept items (a count, then each a compact item whose group is
  // the base's ordinal and whose place is what the items before predict,
  // then the entry's number in the base less its number here, SignedVar
  // from the kept item before's: 0 while the walk finds what it found).

 private:
  static constexpr size_t kSpoolMemory = 1u << 20;
  void Spill(ByteSpool& spool);

  ByteSpool stamps_, keptBytes_;
  std::string failure_;
  uint64_t stampCount_ = 0, keptCount_ = 0;
  Stamp last_;
  CompactContext kept_;
  uint64_t lastShift_ = 0;  // the kept item before's entry there less here
};

// A level section read where it stands among an index's bytes. Each part
// is walked on its own, so none of it is held whole.
class LevelReader {
 public:
  // REQUIRES: source outlives the reader; `at` is where the section starts.
  LevelReader(IndexSource& source, uint64_t at) : source_(source), at_(at) {}
  // The table of bases and the counts. False when malformed.
  // REQUIRES: called first.
  bool Bases(std::vector<LevelBase>* bases);
  // Each stamp, in order. False when malformed. REQUIRES: Bases first.
  bool Stamps(const std::function<void(const Stamp&)>& each);
  // Each kept item, in order; the section must end with the last. False
  // when malformed, or when one names a base out of the table.
  // REQUIRES: Stamps first.
  bool Kept(const std::function<void(const KeptItem&)>& each);
  uint64_t keptCount() const { return keptCount_; }
  uint64_t stampCount() const { return stampCount_; }
  // The same a kept item at a time: BeginKept (false when malformed), then
  // NextKept until it says there are no more (failed() tells why).
  bool BeginKept();
  bool NextKept(KeptItem* out);
  bool failed() const { return failed_; }

 private:
  // The next n bytes into `to`; false past the end.
  bool Take(unsigned char* to, size_t n);
  bool Var(uint64_t* v);

  static constexpr size_t kWindow = 64u << 10;
  IndexSource& source_;
  uint64_t at_;
  std::vector<unsigned char> window_;
  uint64_t windowAt_ = 0;
  size_t baseCount_ = 0;
  uint64_t stampCount_ = 0;
  uint64_t keptCount_ = 0;
  uint64_t keptRead_ = 0;
  uint64_t lastKept_ = 0;
  uint64_t lastShift_ = 0;
  CompactContext context_;
  std::vector<unsigned char> body_;
  bool failed_ = false;
};

// Every part of a level section walked once, as a reader checks it before
// acting on it: entries in order, kept items within the table and each
// base's count what its items say. False when anything is malformed.
bool CheckLevelSection(IndexSource& source, uint64_t at, std::vector<LevelBase>* bases);

}  // namespace format
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_FORMAT_LEVELS_H_
