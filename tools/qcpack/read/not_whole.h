// What packing could not take, or took in part: gathered from the index
// and the items, and said in one warning at the end.
#ifndef QCPACK_TOOLS_READ_NOT_WHOLE_H_
#define QCPACK_TOOLS_READ_NOT_WHOLE_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

// What packing could not take, of the names taken, for TellNotWhole.
void KeepLeftOut(const std::vector<std::pair<std::string, std::string>>& leftOut, Restore& restore);
// The entries packing could not read whole, by name: why, as the index
// has it, else as their items tell.
std::map<std::string, std::string> NotWholeWhy(const Restore& restore);
// What packing could not take, or took in part, in one warning: the
// archive holds it as written, so it is neither damage nor an error of
// this command (packing said so with its own status). restoring: unpack,
// which says what became of each.
void TellNotWhole(const Restore& restore, bool restoring, Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_NOT_WHOLE_H_
