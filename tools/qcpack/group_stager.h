// The reading half of a packing worker: a group's items as the packer is
// to be given them (each item's header, its bytes read from its file, the
// digest of both), in the buffers of a StagePipe, with the group's digest
// at its end. Reading and hashing run on a thread of their own, so the
// packer's thread does nothing but compress and encrypt.
#ifndef QCPACK_TOOLS_GROUP_STAGER_H_
#define QCPACK_TOOLS_GROUP_STAGER_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "pipeline2.h"

namespace qcpack_cli {

// What could not be packed, or only in part, for the index to tell verify.
struct LeftOutList {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> entries;
  void Add(const std::string& name, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.emplace_back(name, why);
  }
};

class GroupStager {
 public:
  // macKey: null without encryption (the digests are then SHA-256).
  // stage: the bytes in each full buffer; buffers of the pipe hold one
  // byte more, for the read that looks past a file's end.
  GroupStager(const unsigned char* macKey, size_t stage, bool verbose, Console& console, LeftOutList& leftOut,
              StagePipe& pipe)
      : macKey_(macKey), stage_(stage), verbose_(verbose), console_(console), leftOut_(leftOut), pipe_(pipe) {}

  // Sends the group's start, bytes and end. False when interrupted or the
  // pipe was aborted; what was sent of the group is then of no use.
  bool Read(const GroupJob& g);

 private:
  bool Room();  // a buffer with room in it, or false once aborted
  bool Stage(const unsigned char* data, size_t n);
  bool Flush();
  bool ReadContent(const format2::Item& item, Hasher* hash);

  const unsigned char* macKey_;
  const size_t stage_;
  const bool verbose_;
  Console& console_;
  LeftOutList& leftOut_;
  StagePipe& pipe_;
  std::vector<unsigned char> buffer_;  // empty when none is held
  size_t used_ = 0;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_GROUP_STAGER_H_
