// One archive entry: what is kept of a file, directory, link, fifo or
// device; and a file by its identity on this machine.
#ifndef QCPACK_TOOLS_ENTRY_H_
#define QCPACK_TOOLS_ENTRY_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qcpack_cli {

enum class EntryType : uint8_t {
  kFile = 'f',
  kDirectory = 'd',
  kSymlink = 'l',
  // Format 2 with entry extras only:
  kHardLink = 'h',     // target: the path of an earlier entry of the archive, a file
  kFifo = 'p',
  kCharDevice = 'c',   // device: rdev
  kBlockDevice = 'b',
};

struct Entry {
  uint64_t index = 0;  // position in walk order; strictly increasing in an archive
  EntryType type = EntryType::kFile;
  uint32_t mode = 0;  // permission bits (07777)
  int64_t mtimeSec = 0;
  uint32_t mtimeNsec = 0;
  uint64_t size = 0;   // content bytes of a file; 0 otherwise
  std::string path;    // relative, '/'-separated, no "." or ".." parts
  std::string target;  // a symbolic link's target, or a hard link's earlier entry
  // Format 2 with entry extras: the owner, and a device's number.
  bool extras = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t rdev = 0;
  std::string owner;  // user name, empty when it has none
  std::string group;  // group name, empty when it has none
  // Extended attributes (--xattrs: user.*; --acls: system.posix_acl_*).
  std::vector<std::pair<std::string, std::string>> xattrs;
  // Format 2 with content references: a file that stores no bytes, its
  // content being that of the earlier entry of this number (a file stored
  // whole); kOwnContent for every other entry.
  static constexpr uint64_t kOwnContent = UINT64_MAX;
  uint64_t sameAs = kOwnContent;
  // With sameAs: the digest of the content it was found to share, as the
  // walk read it (see ContentDigest); a copy whose bytes do not give it
  // is not restored.
  std::array<unsigned char, 32> sameDigest{};
  std::string source;  // where the walk found it (packing only)
  bool sparse = false;  // a file with fewer blocks than its size (packing only)
  // What a later walk holds a file to before keeping it from this archive
  // (packing only): its change time, inode and count of links.
  int64_t ctimeSec = 0;
  uint32_t ctimeNsec = 0;
  uint64_t ino = 0;
  uint64_t links = 0;
};

// A file by its device and inode: one the walk leaves out (the archive
// being written).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ENTRY_H_
