// The lines of list, alike for both formats: the column heads of -v, an
// entry's line, and the totals of -v.
#ifndef QCPACK_TOOLS_READ_LIST_LINE_H_
#define QCPACK_TOOLS_READ_LIST_LINE_H_

#include <cstdint>
#include <string>

#include "tools/qcpack/base/entry.h"

namespace qcpack_cli {

// The column heads list -v shows first.
std::string ListHeading();
// An entry's line (not JSON): its size, or with verbose its mode, time,
// size, packed bytes, method and cipher; then its name as shown, with
// what its kind adds, and why it was not packed whole when it was not;
// with verbose, the entry whose content it shares (sameAs, when not empty).
std::string ListLine(const Entry& e, const std::string& notWhole, bool verbose, const std::string& packed,
                     const char* method, const char* cipher, const std::string& sameAs = std::string());
// The last line of list -v; packed null when the packed bytes are not known.
std::string ListTotals(uint64_t entries, uint64_t size, const uint64_t* packed);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_LIST_LINE_H_
