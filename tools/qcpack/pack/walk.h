// Collects what to pack: each operand and, for directories, everything
// below it, children in byte order of their names, never following links.
#ifndef QCPACK_TOOLS_WALK_H_
#define QCPACK_TOOLS_WALK_H_

#include <functional>
#include <string>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/base/select.h"

namespace qcpack_cli {

// The name an operand is stored under: without leading "/" or "../" parts,
// without "." parts and repeated slashes. Empty for "/" or "."; false with
// a reason for a name that has ".." after its start.
bool StoredName(const std::string& operand, std::string* stored, bool* droppedPrefix,
                std::string* error);

struct WalkSettings {
  // Operands are found below it (pack -C); "" is the current directory.
  // Stored names do not include it.
  std::string directory;
  // What --exclude leaves out (by stored name); null for nothing.
  const Selection* selection = nullptr;
  // --one-file-system: nothing on another file system than its operand.
  bool oneFileSystem = false;
  // Format 2: owners, hard links (a file met again is a link to its first
  // name), fifos and devices. Without it those are copies or left out.
  bool extended = false;
  // With extended: extended attributes of the user.* namespace, and ACLs.
  bool xattrs = false;
  bool acls = false;
  // Told of each entry the walk found but could not pack (its stored name
  // and why), beside the error it reports.
  std::function<void(const std::string& name, const std::string& why)> leftOut;
};

// Entries in archive order with their indices set. Unreadable operands
// and directories are reported as errors and left out.
std::vector<Entry> Walk(const std::vector<std::string>& operands, const std::vector<FileId>& skip,
                        const WalkSettings& settings, Console& console);
// The same, handing each entry over as soon as it is found.
void WalkEach(const std::vector<std::string>& operands, const std::vector<FileId>& skip,
              const WalkSettings& settings, Console& console, const std::function<void(Entry&&)>& sink);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_WALK_H_
