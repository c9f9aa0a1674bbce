// The modes, owners, attributes and times of restored directories, set at
// the end, once everything below them is in place: deepest first, so that
// a directory made read-only is not entered after, and for a name
// restored twice, what the later entry holds. Kept compact within a
// budget; past it, sorted runs go to an unnamed temporary file and are
// merged when replayed, so memory stays bounded whatever the number of
// directories.
#ifndef QCPACK_TOOLS_DIRECTORY_FIXUPS_H_
#define QCPACK_TOOLS_DIRECTORY_FIXUPS_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {

class DirectoryFixups {
 public:
  struct Fixup {
    std::string path;
    bool removed = false;  // a later entry replaced the directory: nothing to set
    uint32_t mode = 0;
    int64_t mtimeSec = 0;
    uint32_t mtimeNsec = 0;
    bool owner = false;  // uid and gid are given back
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<std::pair<std::string, std::string>> xattrs;
  };

  // budget: the bytes of fix-ups kept in memory before a run is spilled.
  explicit DirectoryFixups(size_t budget = 1u << 20) : budget_(budget) {}

  // Of two fix-ups of one name the one added last wins. Thread-safe.
  bool Add(const Fixup& fixup, std::string* error);
  // Calls apply for each name's fix-up that wins, deepest first (names of
  // one depth in byte order); a removed one is left out. False when the
  // temporary file fails.
  bool Replay(const std::function<void(const Fixup&)>& apply, std::string* error);

  // How many runs went to the temporary file (for tests of the spill).
  size_t spilled() const { return runs_.size(); }

 private:
  struct Run {
    uint64_t offset;
    uint64_t bytes;
  };
  class RunReader;
  bool Spill(std::string* error);
  bool OpenSpill(std::string* error);
  // Merges runs [first, last) in order, dropping all but the first of each
  // name; emit gets each record kept.
  bool Merge(size_t first, size_t last, const std::function<bool(const std::string&)>& emit, std::string* error);

  size_t budget_;
  std::mutex mutex_;
  uint64_t stamp_ = 0;
  std::string buffer_;             // records one after another
  std::vector<uint32_t> offsets_;  // where each starts in buffer_
  UniqueFd spill_;
  uint64_t spillEnd_ = 0;
  std::vector<Run> runs_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_DIRECTORY_FIXUPS_H_
