// What packing found wrong with a file as it read it (it changed, grew,
// shrank, or could not be read), told once for the file however many
// groups its parts took, in group order, and kept for the index when the
// file's bytes are not all in the archive.
#ifndef QCPACK_TOOLS_READ_NOTICES_H_
#define QCPACK_TOOLS_READ_NOTICES_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/qcpack/base/console.h"

namespace qcpack_cli {

// What could not be packed, or only in part, for the index to tell verify.
// Added to from any thread; entries read once they are all done.
struct LeftOutList {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> entries;
  void Add(const std::string& name, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.emplace_back(name, why);
  }
};

// One item's finding, from the thread that read it.
struct ReadNotice {
  // By weight: of one file's findings the heaviest is told.
  enum Kind : uint8_t { kChanged, kGrew, kShort, kUnread };
  Kind kind = kChanged;
  uint64_t entry = 0;  // its index
  std::string path;    // its stored name
  std::string source;  // where the walk found it
  uint64_t size = 0;   // as the walk found it
  uint64_t end = 0;    // kShort: where the file ended
  std::string why;     // kUnread: what the read said
};

// For the writer, which has every group's notices in group order: a large
// file's parts are groups one after another, so its findings meet. Used
// by the writer's thread alone.
class ReadNotices {
 public:
  // REQUIRES: console and leftOut outlive the notices.
  ReadNotices(Console& console, LeftOutList& leftOut) : console_(console), leftOut_(leftOut) {}
  // A group's notices. part: the group is a part of the file `entry`.
  void Group(const std::vector<ReadNotice>& notices, bool part, uint64_t entry);
  // Tells what is held back: the writer's last call, after the last Group.
  void Flush();

 private:
  void Merge(const ReadNotice& n);

  Console& console_;
  LeftOutList& leftOut_;
  bool held_ = false;
  ReadNotice file_;  // the heaviest finding of the file held, its earliest end
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_NOTICES_H_
