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
  bool ReadAll(size_t portion, const std::function<bool(const unsigned char*, size_t)>& sink);
  // Copies bytes [at, at + n) without consuming anything, as often as
  // asked: a reader walks what it spooled more than once. False when they
  // are not all there or the file cannot be read (the reason in failure()).
  bool ReadAt(uint64_t at, unsigned char* to, size_t n);

  uint64_t size() const { return spilled_ + memory_.size(); }
  const std::string& failure() const { return failure_; }

 private:
  const size_t limit_;
  std::vector<unsigned char> memory_;
  UniqueFd file_;
  uint64_t spilled_ = 0;
  std::string failure_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_BYTE_SPOOL_H_
