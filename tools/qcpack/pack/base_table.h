// What an incremental pack keeps from its base: for every file the base
// lists (stored in it or kept by it from its own bases), the few fields a
// walk holds the file to, found by a hash of its path.
#ifndef QCPACK_TOOLS_PACK_BASE_TABLE_H_
#define QCPACK_TOOLS_PACK_BASE_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/format/levels.h"

namespace qcpack_cli {

// Built once from the base's index, walked once; 40 bytes a file.
class BaseTable {
 public:
  // Reads the base at options.base with the pack's key (or identities):
  // 0, or the exit status after saying why.
  int Load(const PackOptions& options, Console& console);
  // Whether the walk's entry is the file the base lists under its name,
  // unchanged (size, modification and change times, inode, mode; a file
  // of one link): then the archive that holds its bytes (an ordinal into
  // bases()) and its entry number there.
  bool Find(const Entry& e, uint32_t* base, uint64_t* baseEntry) const;
  // The new level's table: the base's own bases, then the base. Counts of
  // kept entries start at 0.
  std::vector<format::LevelBase>& bases() { return bases_; }

 private:
  // What a file was, as a fingerprint: a walk's entry matches when its
  // path hashes to `hash` and its size, times, inode and mode to `state`
  // (two 64-bit hashes: a false match of a changed file is one in 2^64).
  struct Row {
    uint64_t hash = 0;  // of the path
    uint64_t state = 0;  // of size, mtime and mode; once stamped, of the change time and inode too
    uint64_t entry = 0;  // its entry number in the base, to join its stamp
    uint64_t holderEntry = 0;
    uint32_t holder = 0;  // UINT32_MAX: dropped
  };
  static_assert(sizeof(Row) == 40, "a row of the table");
  static uint64_t Mix(uint64_t h, uint64_t v);
  static uint64_t StateOf(uint64_t size, int64_t mtimeSec, uint32_t mtimeNsec, uint32_t mode);
  static uint64_t Stamped(uint64_t state, uint64_t ctimeLess, uint64_t ino);
  static uint64_t Hash(const std::string& path);
  void AddRow(const format::Item& item, uint32_t holder, uint64_t holderEntry);

  std::vector<Row> rows_;
  std::vector<format::LevelBase> bases_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PACK_BASE_TABLE_H_
