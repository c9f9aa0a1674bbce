// An archive file read where its groups stand, by any number of threads
// at once.
#ifndef QCPACK_TOOLS_MOUNT_ARCHIVE_FILE_H_
#define QCPACK_TOOLS_MOUNT_ARCHIVE_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/base/unique_fd.h"
#include "tools/qcpack/read/record_reader.h"

namespace qcpack_cli {
namespace mount {

// Owns its descriptor.
class ArchiveFile {
 public:
  // False, with why, when the path is not a regular file that opens.
  bool Open(const std::string& path, std::string* error);
  int fd() const { return fd_.get(); }
  uint64_t size() const { return size_; }
  int64_t mtime() const { return mtime_; }
  // Copies bytes [offset, offset + n); false when they are not all there
  // or cannot be read.
  bool ReadAt(uint64_t offset, size_t n, unsigned char* to) const;
  // The bytes read so far, by every thread.
  uint64_t bytesRead() const { return bytesRead_.load(); }

 private:
  UniqueFd fd_;
  uint64_t size_ = 0;
  int64_t mtime_ = 0;
  mutable std::atomic<uint64_t> bytesRead_{0};
};

// The records of a range of the file, read where they stand in portions
// of up to kPortion bytes (the whole range of a group of packing's size
// in one read).
class FramesAt : public RangeRecords<const ArchiveFile> {
 public:
  static constexpr size_t kPortion = 8u << 20;
  // REQUIRES: file outlives the reader.
  FramesAt(const ArchiveFile& file, uint64_t from, uint64_t bytes) : RangeRecords(file, from, bytes, kPortion) {}
};

}  // namespace mount
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_ARCHIVE_FILE_H_
