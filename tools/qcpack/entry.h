// One archive entry: what is kept of a file, directory or symbolic link.
#ifndef QCPACK_TOOLS_ENTRY_H_
#define QCPACK_TOOLS_ENTRY_H_

#include <cstdint>
#include <string>

namespace qcpack_cli {

enum class EntryType : uint8_t { kFile = 'f', kDirectory = 'd', kSymlink = 'l' };

struct Entry {
  uint64_t index = 0;  // position in walk order; strictly increasing in an archive
  EntryType type = EntryType::kFile;
  uint32_t mode = 0;  // permission bits (07777)
  int64_t mtimeSec = 0;
  uint32_t mtimeNsec = 0;
  uint64_t size = 0;   // content bytes of a file; 0 otherwise
  std::string path;    // relative, '/'-separated, no "." or ".." parts
  std::string target;  // a symbolic link's target
  std::string source;  // where the walk found it (packing only)
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ENTRY_H_
