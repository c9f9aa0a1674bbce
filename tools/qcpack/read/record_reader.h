// Format 2's records as a reader meets them: one framed record at a time
// from the archive in order, the way past a damaged one to the next good
// group or trailer, and the records of a range read where they stand.
#ifndef QCPACK_TOOLS_READ_RECORD_READER_H_
#define QCPACK_TOOLS_READ_RECORD_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/archive_input.h"

namespace qcpack_cli {

constexpr size_t kLargestFrame = format::kFrameOverhead + format::kMaxDataRecord;
constexpr size_t kBatch = 1u << 20;  // records handed to a worker at a time

struct Frame {
  uint8_t type = 0;
  uint32_t length = 0;
  const unsigned char* raw = nullptr;
  size_t rawLength = 0;
  const unsigned char* body() const { return raw + format::kFrameHead; }
};
enum class Read { kRecord, kEnd, kTruncated, kBad, kIoError };


// Whether p holds a whole good record (its frame, its cheap fields, its
// CRC); sets *f when f is not null.
bool GoodFrame(const unsigned char* p, size_t have, Frame* f);

// Reads the archive from its start, record after record.
// REQUIRES: in and console outlive the reader; it owns neither.
class Reader {
 public:
  Reader(ArchiveInput& in, Console& console) : in_(in), console_(console) {}

  // The magic and the first intact of the two header records, which
  // stand at fixed places one after the other.
  int ReadHeaders(format::Header* header, std::vector<unsigned char>* body);

  Read Next(Frame* f);

  // After a bad record: skips it by its length when a good record follows,
  // else looks byte by byte for the next good group or trailer record.
  void Resync();

  void Consume(size_t n);
  std::string Where() const { return "at byte " + std::to_string(in_.offset()); }

 private:
  ArchiveInput& in_;
  Console& console_;
};

// The records of a range of the archive, read where they stand a portion
// at a time: a group where the index or the trailer says it stands.
class RecordsAt {
 public:
  // REQUIRES: the range lies within the input.
  RecordsAt(ArchiveInput& in, uint64_t from, uint64_t bytes) : in_(in), readTo_(from), end_(from + bytes) {}

  // The next record, valid until the next call; false when what stands
  // there is not a good record within the range.
  bool Next(Frame* f);
  // Every byte of the range was given.
  bool done() const { return readTo_ == end_ && at_ == window_.size(); }

 private:
  // window_ holds the range's bytes up to readTo_; at_ is the next record in it.
  bool Have(size_t need);

  ArchiveInput& in_;
  uint64_t readTo_;
  const uint64_t end_;
  std::vector<unsigned char> window_;
  size_t at_ = 0;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_RECORD_READER_H_
