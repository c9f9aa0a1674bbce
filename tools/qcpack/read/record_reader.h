// Format 2's records as a reader meets them: one framed record at a time
// from the archive in order, the way past a damaged one to the next good
// group or trailer, and the records of a range read where they stand.
#ifndef QCPACK_TOOLS_READ_RECORD_READER_H_
#define QCPACK_TOOLS_READ_RECORD_READER_H_

#include <algorithm>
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

// The records of a range of an archive, read where they stand, a portion of
// at least `portion` bytes at a time, from a source of bytes at an offset:
//   bool Source::ReadAt(uint64_t at, size_t n, unsigned char* to)
// (false unless all n bytes are there).
template <class Source>
class RangeRecords {
 public:
  // REQUIRES: the range lies within the source, which outlives the reader.
  RangeRecords(Source& source, uint64_t from, uint64_t bytes, size_t portion)
      : source_(source), readTo_(from), end_(from + bytes), portion_(portion) {}

  // The next record, valid until the next call; false when what stands
  // there is not a good record within the range (or cannot be read).
  bool Next(Frame* f) {
    if (!Have(format::kFrameHead)) return false;
    const uint32_t length = Load32(window_.data() + at_ + 1);
    if (length > format::kMaxDataRecord || !Have(format::kFrameOverhead + length) ||
        !GoodFrame(window_.data() + at_, window_.size() - at_, f)) {
      return false;
    }
    at_ += f->rawLength;
    return true;
  }
  // Every byte of the range was given.
  bool done() const { return readTo_ == end_ && at_ == window_.size(); }

 private:
  // window_ holds the range's bytes up to readTo_; at_ is the next record in it.
  bool Have(size_t need) {
    if (window_.size() - at_ >= need) return true;
    window_.erase(window_.begin(), window_.begin() + std::ptrdiff_t(at_));
    at_ = 0;
    const size_t want = size_t(std::min<uint64_t>(end_ - readTo_, std::max(need - window_.size(), portion_)));
    if (want == 0) return false;
    const size_t had = window_.size();
    window_.resize(had + want);
    if (!source_.ReadAt(readTo_, want, window_.data() + had)) {
      window_.resize(had);
      return false;
    }
    readTo_ += want;
    return window_.size() >= need;
  }

  Source& source_;
  uint64_t readTo_;
  const uint64_t end_;
  const size_t portion_;
  std::vector<unsigned char> window_;
  size_t at_ = 0;
};

// The records of a range of the archive input: a group where the index or
// the trailer says it stands.
class RecordsAt : public RangeRecords<ArchiveInput> {
 public:
  RecordsAt(ArchiveInput& in, uint64_t from, uint64_t bytes) : RangeRecords(in, from, bytes, kBatch) {}
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_RECORD_READER_H_
