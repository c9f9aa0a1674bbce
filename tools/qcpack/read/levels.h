// Reading a level: its trailer, the bases it names found and checked, and
// the entries it keeps in them.
#ifndef QCPACK_TOOLS_READ_LEVELS_H_
#define QCPACK_TOOLS_READ_LEVELS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/select.h"
#include "tools/qcpack/format/levels.h"
#include "tools/qcpack/io/archive_input.h"
#include "tools/qcpack/read/stored_index.h"

namespace qcpack_cli {

// The trailer at the end of an archive file, as it stands (its CRC good).
bool ReadTrailerOf(ArchiveInput& input, format::Trailer* out);

// A base a level needs, with the entries of it to restore.
struct NeededBase {
  format::LevelBase listed;
  uint32_t ordinal = 0;           // its place in the level's table
  std::string path;              // where it was found
  std::vector<uint64_t> entries;  // its entry numbers, in order
};

// The bases that hold the kept entries `selection` takes (every one when
// it takes everything), each found by its name hint in `directory` and
// held to the table: its size and the archive digest of its trailer must
// be the ones the level names. Each base missing or not the one named is
// said, with its name. 0, or the exit status.
int FindBases(StoredIndex& index, const std::string& directory, const Selection& selection, Console& console,
              std::vector<NeededBase>* out);

// The folder a level's bases are looked for in: the one given, else the
// level's own.
std::string BaseDirectory(const std::string& given, const std::string& archive);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_LEVELS_H_
