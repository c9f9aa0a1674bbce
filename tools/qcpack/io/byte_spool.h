// Bytes written once and read back once, in order: held in memory up to a
// limit, the rest in an unnamed temporary file. What a packer must keep of
// every entry until the end (the index) costs it a bounded amount of
// memory however many entries there are.
#ifndef QCPACK_TOOLS_BYTE_SPOOL_H_
#define QCPACK_TOOLS_BYTE_SPOOL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {

// Owns its memory and its temporary file; used by one thread at a time.
class ByteSpool {
 public:
  // memoryLimit: bytes held in memory before the temporary file is used.
  explicit ByteSpool(size_t memoryLimit) : limit_(memoryLimit) {}
  ByteSpool(const ByteSpool&) = delete;
  ByteSpool& operator=(const ByteSpool&) = delete;

  // The buffer to append to; call Spill after appending, so that no more
  // than about the limit stays in memory.
  std::vector<unsigned char>& tail() { return memory_; }
  // Writes what is in memory to the file once over the limit. False, with
  // the reason kept for Failure, when the file cannot be made or written.
  bool Spill();
  // All bytes, in order, in portions of at most `portion` bytes. Consumes
  // the spool. False when reading the file fails or the sink says stop.
  // REQUIRES: called once, after the last append.
  bool ReadAll(size_t portion, const std::function<bool(const unsigned char*, size_t)>& sink);
  // Copies bytes [at, at + n) without consuming anything, as often as
  // asked: a reader walks what it spooled more than once. False when they
  // are not all there or the file cannot be read (the reason in failure()).
  bool ReadAt(uint64_t at, unsigned char* to, size_t n);

  uint64_t size() const { return spilled_ + memory_.size(); }
  const std::string& failure() const { return failure_; }

  // What the spools of this process did with their files so far.
  struct FileCounts {
    uint64_t written = 0;
    uint64_t read = 0;
    uint64_t reads = 0;  // calls to pread
  };
  static FileCounts Counts();

 private:
  const size_t limit_;
  std::vector<unsigned char> memory_;
  UniqueFd file_;
  uint64_t spilled_ = 0;
  std::string failure_;
};

// Reads a spool's bytes in order from a place on, a window at a time, so
// that a spool read through costs a read of the file per window, not per
// record. Owns its window; the spool stays the caller's.
class SpoolReader {
 public:
  // REQUIRES: spool outlives the reader.
  explicit SpoolReader(ByteSpool& spool, uint64_t from = 0, size_t window = 64u << 10)
      : spool_(spool), at_(from), window_(window) {}

  // The next n bytes, valid until the next call; null when fewer are left
  // or they cannot be read (then failed()).
  const unsigned char* Take(size_t n);
  bool done() const { return at_ >= spool_.size(); }
  bool failed() const { return failed_; }

 private:
  ByteSpool& spool_;
  uint64_t at_;  // the next byte to give
  size_t window_;
  std::vector<unsigned char> buffer_;
  uint64_t bufferAt_ = 0;  // where the buffer's bytes start in the spool
  bool failed_ = false;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_BYTE_SPOOL_H_
