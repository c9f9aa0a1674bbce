// The reading half of a packing worker: a group's items as the packer is
// to be given them (each item's header, its bytes read from its file, the
// digest of both), in the buffers of a StagePipe, with the group's digest
// at its end. Reading and hashing run on a thread of their own, so the
// packer's thread does nothing but compress and encrypt.
#ifndef QCPACK_TOOLS_GROUP_STAGER_H_
#define QCPACK_TOOLS_GROUP_STAGER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/pack/pipeline.h"
#include "tools/qcpack/pack/read_notices.h"

namespace qcpack_cli {

// Used by the worker's reader thread alone; holds at most one buffer of
// the pipe at a time, and none of the rest.
class GroupStager {
 public:
  // macKey: null without encryption (the digests are then SHA-256).
  // stage: the bytes in each full buffer; buffers of the pipe hold one
  // byte more, for the read that looks past a file's end.
  // REQUIRES: macKey, console and pipe outlive the stager.
  GroupStager(const unsigned char* macKey, size_t stage, bool verbose, Console& console, StagePipe& pipe)
      : macKey_(macKey), stage_(stage), verbose_(verbose), console_(console), pipe_(pipe) {}

  // Sends the group's start, bytes and end (with what was found wrong
  // with its files, for the writer to tell). False when interrupted or
  // the pipe was aborted; what was sent of the group is then of no use.
  bool Read(const GroupJob& g);

 private:
  bool Room();  // a buffer with room in it, or false once aborted
  bool Stage(const unsigned char* data, size_t n);
  bool Flush();
  // Stages and hashes the item's bytes; *mark says whether they are the
  // file's, and a finding goes to `notices`.
  bool ReadContent(const format::Item& item, Hasher* hash, format::ItemMark* mark,
                   std::vector<ReadNotice>* notices);
  // What reading an item's pieces found.
  struct ContentRead {
    std::string problem;  // why the file could not be read; empty when it could
    bool sparse = false;  // holes are found with SEEK_DATA and taken as zeros
    uint64_t dataAt = 0;  // with sparse: the next byte of data at or after the read
    uint64_t left = 0;    // of the item, not yet staged
    bool grew = false;
    bool shrank = false;
    uint64_t endedAt = 0;  // with shrank: where the file ended
  };
  // Stages and hashes one piece of the file, or says in *r why it stopped
  // short. False when interrupted or the pipe was aborted.
  bool ReadPiece(int fd, const std::string& source, const format::Extent& piece, bool toEnd, Hasher* hash,
                 ContentRead* r);
  // Pads what was not read and tells what was found wrong with the file.
  bool FinishContent(const Entry& e, int fd, const ContentRead& r, Hasher* hash, format::ItemMark* mark,
                     std::vector<ReadNotice>* notices);
  bool StagePadding(uint64_t n, bool tellLength, Hasher* hash);

  const unsigned char* macKey_;
  const size_t stage_;
  const bool verbose_;
  Console& console_;
  StagePipe& pipe_;
  std::vector<unsigned char> buffer_;  // empty when none is held
  size_t used_ = 0;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_GROUP_STAGER_H_
