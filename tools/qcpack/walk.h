// Collects what to pack: each operand and, for directories, everything
// below it, children in byte order of their names, never following links.
#ifndef QCPACK_TOOLS_WALK_H_
#define QCPACK_TOOLS_WALK_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "entry.h"

namespace qcpack_cli {

// A file the walk leaves out (the archive being written).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The name an operand is stored under: without leading "/" or "../" parts,
// without "." parts and repeated slashes. Empty for "/" or "."; false with
// a reason for a name that has ".." after its start.
bool StoredName(const std::string& operand, std::string* stored, bool* droppedPrefix,
                std::string* error);

// Entries in archive order with their indices set. Unreadable operands
// and directories are reported as errors and left out.
// The same, handing each entry over as soon as it is found.
void WalkEach(const std::vector<std::string>& operands, const std::vector<FileId>& skip,
              Console& console, const std::function<void(Entry&&)>& sink);
std::vector<Entry> Walk(const std::vector<std::string>& operands, const std::vector<FileId>& skip,
                        Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_WALK_H_
