// Where an archive is read from: a file, standard input or bytes in
// memory, through a buffer that can hold the largest record (and never
// more than needed).
#ifndef QCPACK_TOOLS_ARCHIVE_INPUT_H_
#define QCPACK_TOOLS_ARCHIVE_INPUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {

// Owns its descriptor and its buffer; used by one thread at a time.
class ArchiveInput {
 public:
  // path "-" is standard input, refused when it is a terminal unless forced.
  // REQUIRES: called once, before anything else (or OpenMemory).
  bool Open(const std::string& path, bool forceTty, std::string* error);
  // Reads `size` bytes at `data`; `name` stands for them in messages.
  // REQUIRES: data outlives this input; called once, before anything else.
  void OpenMemory(const unsigned char* data, size_t size, const std::string& name);
  // Reads until n bytes are buffered or the input ends; returns how many
  // are buffered (at most n are looked at). On a read error, failed() is set.
  // data() stays valid until the next Fill or Consume.
  size_t Fill(size_t n);
  // How much more than asked for a read may take (1 MiB unless told).
  void SetReadAhead(size_t bytes) { readAhead_ = bytes; }
  const unsigned char* data() const { return buffer_.data() + start_; }
  // Drops n buffered bytes from the front (no more than are buffered).
  void Consume(size_t n);
  // Reads n bytes at an offset without moving the stream (regular files
  // and memory only); false when they are not all there.
  bool ReadAt(uint64_t offset, size_t n, std::vector<unsigned char>* out);
  bool ReadAt(uint64_t offset, size_t n, unsigned char* to);
  bool seekable() const { return regular_ && size_ != 0; }
  // Bytes read from the file so far.
  uint64_t bytesRead() const { return bytesRead_; }
  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }  // 0 when unknown
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  UniqueFd fd_;
  bool regular_ = false;
  bool inMemory_ = false;
  const unsigned char* memoryStart_ = nullptr;
  const unsigned char* memory_ = nullptr;  // the next unread byte in memory
  uint64_t bytesRead_ = 0;
  size_t readAhead_ = size_t(1) << 20;
  size_t memoryLeft_ = 0;
  std::vector<unsigned char> buffer_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of buffered bytes
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  bool eof_ = false;
  std::string error_;
  std::string name_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ARCHIVE_INPUT_H_
