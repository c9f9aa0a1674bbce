#include "tools/qcpack/read/list_line.h"

#include <cstdio>

#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

std::string ListHeading() {
  char line[160];
  std::snprintf(line, sizeof line, "%-10s  %-19s  %12s %12s  %-6s  %-17s  %s", "mode", "modified", "size", "packed",
                "method", "cipher", "name");
  return line;
}

std::string ListLine(const Entry& e, const std::string& notWhole, bool verbose, const std::string& packed,
                     const char* method, const char* cipher, const std::string& sameAs) {
  std::string name = ShowName(e.path);
  if (e.type == EntryType::kDirectory) name += "/";
  if (e.type == EntryType::kSymlink) name += " -> " + ShowName(e.target);
  if (e.type == EntryType::kHardLink) name += " link to " + ShowName(e.target);
  if (verbose && !sameAs.empty()) name += " (same as " + ShowName(sameAs) + ")";
  if (!notWhole.empty()) name += " (not packed whole: " + ShowName(notWhole) + ")";
  char line[256];
  if (!verbose) {
    std::snprintf(line, sizeof line, "%12llu  ", static_cast<unsigned long long>(e.size));
  } else {
    std::snprintf(line, sizeof line, "%s  %s  %12llu %12s  %-6s  %-17s  ", ModeString(e.type, e.mode).c_str(),
                  TimeString(e.mtimeSec).c_str(), static_cast<unsigned long long>(e.size), packed.c_str(), method,
                  cipher);
  }
  return line + name;
}

std::string ListTotals(uint64_t entries, uint64_t size, const uint64_t* packed) {
  char line[160];
  if (packed != nullptr) {
    const double ratio = size == 0 ? 0 : 100.0 * double(*packed) / double(size);
    std::snprintf(line, sizeof line, "%llu entries, %llu bytes, packed into %llu (%.1f%%)",
                  static_cast<unsigned long long>(entries), static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(*packed), ratio);
  } else {
    std::snprintf(line, sizeof line, "%llu entries, %llu bytes", static_cast<unsigned long long>(entries),
                  static_cast<unsigned long long>(size));
  }
  return line;
}

}  // namespace qcpack_cli
