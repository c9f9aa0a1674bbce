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
  int ReadHeaders(format::Header* header, std::vector<unsigned char>* body) {
    Consume(sizeof format::kMagic);
    const size_t whole = format::kFrameOverhead + format::kHeaderSize;
    const size_t have = in_.Fill(2 * whole);
    if (in_.failed()) {
      console_.Error(in_.error());
      return kExitError;
    }
    for (int copy = 0; copy < 2; ++copy) {
      const size_t at = copy * whole;
      Frame f;
      if (have < at + whole || in_.data()[at] != format::kHeader || !GoodFrame(in_.data() + at, have - at, &f)) {
        continue;
      }
      if (copy == 1) console_.Warning("the first copy of the archive header is damaged; the second one is used");
      std::string why;
      if (!format::Header::Decode(f.body(), f.length, header, &why)) {
        console_.Error(in_.name() + ": " + why);
        return kExitError;
      }
      body->assign(f.body(), f.body() + f.length);
      Consume(2 * whole);
      return 0;
    }
    console_.Damage("the archive header of " + in_.name() + " is damaged in both copies");
    return kExitDamage;
  }

  Read Next(Frame* f) {
    size_t have = in_.Fill(format::kFrameHead);
    if (in_.failed() && have < format::kFrameHead) return Read::kIoError;
    if (have == 0) return Read::kEnd;
    if (have < format::kFrameHead) return Read::kTruncated;
    const uint32_t length = Load32(in_.data() + 1);
    const uint8_t type = in_.data()[0];
    if (format::MaxBody(type) == 0 || length > format::MaxBody(type) || length < format::MinBody(type)) {
      return Read::kBad;
    }
    const size_t whole = format::kFrameOverhead + length;
    have = in_.Fill(whole);
    if (have < whole) return in_.failed() ? Read::kIoError : Read::kTruncated;
    return GoodFrame(in_.data(), have, f) ? Read::kRecord : Read::kBad;
  }

  // After a bad record: skips it by its length when a good record follows,
  // else looks byte by byte for the next good group or trailer record.
  void Resync() {
    size_t have = in_.Fill(format::kFrameHead);
    if (have >= format::kFrameHead) {
      const uint32_t length = Load32(in_.data() + 1);
      if (format::MaxBody(in_.data()[0]) != 0 && length <= format::MaxBody(in_.data()[0])) {
        const size_t skip = format::kFrameOverhead + length;
        have = in_.Fill(skip + kLargestFrame);
        if (have > skip && GoodFrame(in_.data() + skip, have - skip, nullptr)) {
          Consume(skip);
          return;
        }
      }
    }
    Consume(1);
    while (!Interrupted()) {
      have = in_.Fill(kLargestFrame);
      if (have == 0) return;
      const unsigned char* p = in_.data();
      size_t at = 0;
      for (; at < have; ++at) {
        if (p[at] != format::kGroupBegin && p[at] != format::kTrailer) continue;
        if (have - at < format::kFrameOverhead + format::kTrailerSize && at > 0) break;  // refill first
        if (GoodFrame(p + at, have - at, nullptr)) {
          Consume(at);
          return;
        }
      }
      if (at == 0) at = 1;
      Consume(at);
    }
  }

  void Consume(size_t n) {
    in_.Consume(n);
    console_.AddProgress(n);
  }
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
    const size_t want = size_t(std::min<uint64_t>(end_ - readTo_, std::max(need - window_.size(), kBatch)));
    std::vector<unsigned char> more;
    if (want == 0 || !in_.ReadAt(readTo_, want, &more)) return false;
    readTo_ += want;
    window_.insert(window_.end(), more.begin(), more.end());
    return window_.size() >= need;
  }

  ArchiveInput& in_;
  uint64_t readTo_;
  const uint64_t end_;
  std::vector<unsigned char> window_;
  size_t at_ = 0;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_RECORD_READER_H_
