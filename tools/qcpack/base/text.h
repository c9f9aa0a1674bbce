// Text for people: quoted names, sizes, modes and times.
#ifndef QCPACK_TOOLS_TEXT_H_
#define QCPACK_TOOLS_TEXT_H_

#include <cstdint>
#include <string>

#include "tools/qcpack/base/entry.h"

namespace qcpack_cli {

// A name as shown on a terminal: control characters, bytes that are not
// UTF-8 and backslashes become \ooo escapes, so a hostile name cannot move
// the cursor or fake lines.
std::string ShowName(const std::string& name);
// A name in single quotes, escaped as above.
std::string Quoted(const std::string& name);
// 1536 -> "1.5 KiB".
std::string HumanBytes(double bytes);
// "drwxr-xr-x".
std::string ModeString(EntryType type, uint32_t mode);
// "2024-05-01 12:00:00" in local time.
std::string TimeString(int64_t seconds);
// "1:05" or "1:02:03".
std::string Duration(double seconds);
// One JSON object of an entry, on one line: path, type, mode, size,
// mtime (seconds and nanoseconds), target for links. A path that is not
// UTF-8 is given with U+FFFD in place of the bad bytes, and exactly in
// path_hex. notWhole: why packing could not read all of it, given as
// not_packed_whole when not empty.
// sameAs: the name of the entry whose content a reference shares, empty
// for any other entry.
std::string EntryJson(const Entry& e, const std::string& notWhole = std::string(),
                      const std::string& sameAs = std::string());
// strerror as a std::string.
std::string ErrnoText(int error);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_TEXT_H_
