// Where an archive is written: standard output, or a file that appears
// under its name only once complete (a temporary beside it until then).
#ifndef QCPACK_TOOLS_ARCHIVE_OUTPUT_H_
#define QCPACK_TOOLS_ARCHIVE_OUTPUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {

// What a pack writing to `path` left behind when it was killed before it
// ended: the hidden temporaries beside path (".NAME.partial.XXXXXX") that
// no pack still running holds. Each holds the groups written until then,
// which verify and unpack restore.
struct StalePartial {
  std::string path;
  uint64_t size;
};
std::vector<StalePartial> StalePartials(const std::string& path);

// Owns its descriptor and, until Commit, the temporary beside the
// archive's name; used by one thread at a time.
class ArchiveOutput {
 public:
  ArchiveOutput() = default;
  ~ArchiveOutput();  // removes the temporary unless committed
  ArchiveOutput(const ArchiveOutput&) = delete;
  ArchiveOutput& operator=(const ArchiveOutput&) = delete;

  // path "-" is standard output, refused when it is a terminal unless forced.
  // REQUIRES: called once, before anything else.
  bool Open(const std::string& path, bool forceTty, std::string* error);
  // The files a walk must leave out: the temporary and the file it replaces.
  std::vector<FileId> Ids() const { return ids_; }
  // All of it, or false with the reason (interrupted, or the write's).
  // REQUIRES: Open returned true, and Commit was not called.
  bool Write(const unsigned char* data, size_t length, std::string* error);
  // Closes the output and gives the temporary the archive's name.
  // REQUIRES: Open returned true; called once, after the last Write.
  bool Commit(std::string* error);
  const std::string& name() const { return shownName_; }

 private:
  UniqueFd fd_;
  bool regular_ = false;
  std::string path_;
  std::string temporary_;
  std::string shownName_;
  std::vector<FileId> ids_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ARCHIVE_OUTPUT_H_
