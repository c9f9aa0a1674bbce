#include "tools/qcpack/format1/archive_scanner.h"

#include <cstring>

#include "tools/qcpack/format1/archive_digest.h"
#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/crc32c.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

namespace {
constexpr size_t kChunkSize = 4u << 20;
constexpr size_t kLargestFrame = format1::kFrameOverhead + format1::kMaxDataRecord;
}  // namespace

std::string ArchiveScanner::Where() const { return "at byte " + std::to_string(in_.offset()); }

void ArchiveScanner::Consume(size_t n) {
  in_.Consume(n);
  console_.AddProgress(n);
}

int ArchiveScanner::ReadHeader(format1::ArchiveHeader* header) {
  const size_t magic = sizeof format1::kMagic;
  if (in_.Fill(magic) < magic || std::memcmp(in_.data(), format1::kMagic, magic) != 0) {
    if (in_.failed()) {
      console_.Error(in_.error());
    } else {
      console_.Error(in_.name() + " is not a qcpack archive");
    }
    return kExitError;
  }
  Consume(magic);
  Frame f;
  const Read r = Next(&f);
  if (r == Read::kIoError) {
    console_.Error(in_.error());
    return kExitError;
  }
  if (r != Read::kRecord || f.type != format1::kArchiveHeader) {
    console_.Damage("the archive header of " + in_.name() + " is damaged or missing");
    return kExitDamage;
  }
  std::string why;
  if (!format1::ArchiveHeader::Decode(f.body(), f.length, header, &why)) {
    console_.Error(in_.name() + ": " + why);
    return kExitError;
  }
  headerRecord_.assign(f.raw, f.raw + f.rawLength);
  Consume(f.rawLength);
  return 0;
}

ArchiveScanner::Read ArchiveScanner::Next(Frame* f) {
  size_t have = in_.Fill(format1::kFrameHead);
  if (in_.failed() && have < format1::kFrameHead) return Read::kIoError;
  if (have == 0) return Read::kEnd;
  if (have < format1::kFrameHead) return Read::kTruncated;
  const unsigned char* p = in_.data();
  const uint8_t type = p[0];
  const uint32_t length = Load32(p + 1);
  if (!format::BodyLengthFits(length, format1::MaxBody(type), format1::MinBody(type))) return Read::kBad;
  const size_t whole = format1::kFrameOverhead + length;
  have = in_.Fill(whole);
  if (have < whole) return in_.failed() ? Read::kIoError : Read::kTruncated;
  p = in_.data();
  if (!format::FrameCrcMatches(p, length)) return Read::kBad;
  f->type = type;
  f->length = length;
  f->raw = p;
  f->rawLength = whole;
  return Read::kRecord;
}

bool ArchiveScanner::FrameAt(size_t at, bool entryOrFinalOnly) {
  size_t have = in_.Fill(at + format1::kFrameHead);
  if (have < at + format1::kFrameHead) return false;
  const unsigned char* p = in_.data() + at;
  const uint8_t type = p[0];
  if (entryOrFinalOnly && type != format1::kEntryBegin && type != format1::kFinal) return false;
  const uint32_t length = Load32(p + 1);
  if (!format::BodyLengthFits(length, format1::MaxBody(type), format1::MinBody(type))) return false;
  // The cheap fields of an entry record first: a scan through bytes that
  // look like record starts runs no CRC at most of them.
  if (type == format1::kEntryBegin) {
    const size_t fixed = format1::kFrameHead + format1::kEntryBeginFixed;
    have = in_.Fill(at + fixed);
    if (have < at + fixed) return false;
    p = in_.data() + at + format1::kFrameHead;
    const uint8_t kind = p[8];
    if ((kind != 'f' && kind != 'd' && kind != 'l') || p[9] != 0 ||
        length != format1::kEntryBeginFixed + uint32_t(Load16(p + 34)) + Load16(p + 36)) {
      return false;
    }
  }
  const size_t whole = format1::kFrameOverhead + length;
  have = in_.Fill(at + whole);
  if (have < at + whole) return false;
  p = in_.data() + at;
  return format::FrameCrcMatches(p, length);
}

void ArchiveScanner::Resync() {
  size_t have = in_.Fill(format1::kFrameHead);
  if (have >= format1::kFrameHead) {
    const unsigned char* p = in_.data();
    const uint32_t length = Load32(p + 1);
    if (format1::MaxBody(p[0]) != 0 && length <= format1::MaxBody(p[0]) &&
        FrameAt(format1::kFrameOverhead + length, false)) {
      Consume(format1::kFrameOverhead + length);
      return;
    }
  }
  Consume(1);
  // Candidates are tried where they stand in the buffer and the bytes
  // before the next one are consumed at once: consuming byte by byte would
  // move the buffer at every plausible start.
  while (!Interrupted()) {
    have = in_.Fill(kLargestFrame);
    if (have == 0) return;
    size_t at = 0;
    while (at < have) {
      const unsigned char* p = in_.data();
      size_t next = have;
      if (const void* hit = std::memchr(p + at, format1::kEntryBegin, have - at)) {
        next = size_t(static_cast<const unsigned char*>(hit) - p);
      }
      if (const void* hit = std::memchr(p + at, format1::kFinal, next - at)) {
        next = size_t(static_cast<const unsigned char*>(hit) - p);
      }
      at = next;
      if (at == have) break;
      if (FrameAt(at, true)) {
        Consume(at);
        return;
      }
      ++at;
    }
    Consume(at);
  }
}

// Every record in order, each entry to the consumer: between entries,
// inside one, or skipping damaged bytes to the next good entry or final
// record.
// REQUIRES: the scanner and the consumer outlive it; it owns only the
// records of the entry under way and what it keeps of the entries seen.
class ArchiveScanner::EntryScan {
 public:
  EntryScan(ArchiveScanner& scanner, EntryConsumer& consumer, const unsigned char* macKey, bool checkFinal)
      : scanner_(scanner),
        in_(scanner.in_),
        console_(scanner.console_),
        consumer_(consumer),
        macKey_(macKey),
        checkFinal_(checkFinal),
        digest_(macKey, scanner.headerRecord_.data(), scanner.headerRecord_.size()) {}

  void Run() {
    for (;;) {
      if (Interrupted()) {
        BreakEntry("interrupted");
        return;
      }
      Frame f;
      const Read r = scanner_.Next(&f);
      if (r == Read::kIoError) {
        BreakEntry("the archive could not be read further");
        console_.Error(in_.error());
        return;
      }
      if (r == Read::kEnd || r == Read::kTruncated) {
        CutShort();
        return;
      }
      if (r == Read::kBad) {
        Bad();
        continue;
      }
      if (!Record(f)) return;
    }
  }

 private:
  enum class State { kBetween, kInEntry, kSkipping };

  void HandOverChunk() {
    if (!chunk_.empty()) consumer_.Records(std::move(chunk_));
    chunk_.clear();
  }

  void BreakEntry(const std::string& why) {
    if (state_ == State::kInEntry) {
      HandOverChunk();
      consumer_.Broken(why);
    }
    damaged_ = true;
  }

  // The archive ends before its final record.
  void CutShort() {
    BreakEntry("the archive is cut short inside this entry");
    const uint64_t finalRecord = format1::kFrameOverhead + format1::kFinalSize;
    if (state_ == State::kSkipping && in_.size() != 0 && in_.size() - skippedFrom_ == finalRecord) {
      // The bad record was the last one, of the final record's length: not a cut.
      console_.Damage("the final record of " + in_.name() + " at byte " + std::to_string(skippedFrom_) +
                      " is damaged (checksum mismatch)");
    } else if (state_ == State::kSkipping) {
      console_.Damage("damaged data in " + in_.name() + " from byte " + std::to_string(skippedFrom_) +
                      " runs to its end " + scanner_.Where() + ": its final record is damaged or missing");
    } else {
      console_.Damage(in_.name() + " is truncated " + scanner_.Where() + ": its final record is missing");
    }
  }

  void Bad() {
    if (state_ != State::kSkipping) skippedFrom_ = in_.offset();
    if (state_ == State::kInEntry) {
      BreakEntry("a record of it is damaged (checksum mismatch " + scanner_.Where() + ")");
    } else {
      console_.Damage("damaged data in " + in_.name() + " " + scanner_.Where() + "; skipped");
      damaged_ = true;
    }
    state_ = State::kSkipping;
    scanner_.Resync();
  }

  // A good record; false when it ends the scan (the final record).
  bool Record(const Frame& f) {
    if (state_ == State::kInEntry && (f.type == format1::kEntryBegin || f.type == format1::kFinal ||
                                      f.type == format1::kArchiveHeader)) {
      BreakEntry("its end record is missing");
      state_ = State::kSkipping;
    }
    if (state_ == State::kInEntry) {
      InEntry(f);
    } else if (f.type == format1::kEntryBegin) {
      EntryBegins(f);
    } else if (f.type == format1::kFinal) {
      Final(f);
      return false;
    } else {
      // Records outside an entry: after damage they are the rest of a
      // broken entry; otherwise they do not belong here.
      if (state_ != State::kSkipping) {
        console_.Damage("a stray record " + scanner_.Where() + " was skipped");
        damaged_ = true;
        state_ = State::kSkipping;
      }
      scanner_.Consume(f.rawLength);
    }
    return true;
  }

  void InEntry(const Frame& f) {
    if (f.type == format1::kEntryEnd) {
      format1::EntryEnd end;
      format1::EntryEnd::Decode(f.body(), f.length, &end);
      HandOverChunk();
      consumer_.End(end);
      digest_.AddEntry(end);
      state_ = State::kBetween;
    } else {
      if (chunk_.empty()) chunk_.reserve(kChunkSize + kLargestFrame);
      chunk_.insert(chunk_.end(), f.raw, f.raw + f.rawLength);
      if (chunk_.size() >= kChunkSize) HandOverChunk();
    }
    scanner_.Consume(f.rawLength);
  }

  // An entry's record that cannot start one: the entry is skipped.
  void SkipEntry(const Frame& f, const std::string& why) {
    console_.Damage(why);
    damaged_ = true;
    state_ = State::kSkipping;
    scanner_.Consume(f.rawLength);
  }

  void EntryBegins(const Frame& f) {
    std::string why;
    Entry e;
    if (!format1::DecodeEntryBegin(f.body(), f.length, &e, &why)) {
      SkipEntry(f, "an entry record " + scanner_.Where() + " is malformed (" + why + "); its entry is skipped");
      return;
    }
    if (!seen_.insert(e.index).second) {
      SkipEntry(f, "entry " + Quoted(e.path) + " appears twice; the repeat is skipped");
      return;
    }
    if (anyStarted_ && e.index < lastIndex_) {
      console_.Damage("entry " + Quoted(e.path) + " is out of order (it was packed before " +
                      Quoted(current_.path) + "): entries were moved");
      damaged_ = true;
    }
    lastIndex_ = e.index;
    anyStarted_ = true;
    ++started_;
    current_ = e;
    consumer_.Start(e);
    chunk_.assign(f.raw, f.raw + f.rawLength);
    state_ = State::kInEntry;
    scanner_.Consume(f.rawLength);
  }

  // The final record: its count of entries and its digest against what
  // was found, and nothing after it.
  void Final(const Frame& f) {
    format1::Final final;
    format1::Final::Decode(f.body(), f.length, &final);
    scanner_.Consume(f.rawLength);
    if (final.entries != started_) {
      console_.Damage("the archive's final record lists " + std::to_string(final.entries) + " entries, but " +
                      std::to_string(started_) + " were found");
      damaged_ = true;
    }
    const Digest expected = digest_.Finish(final);
    if (checkFinal_ && !damaged_ && !SameDigest(expected, final.digest)) {
      console_.Damage(macKey_ != nullptr
                          ? "the archive does not authenticate: entries were altered, moved, "
                            "repeated or removed"
                          : "the archive's final checksum does not match its entries");
    }
    if (in_.Fill(1) != 0) console_.Damage("unexpected data after the end of the archive " + scanner_.Where());
  }

  ArchiveScanner& scanner_;
  ArchiveInput& in_;
  Console& console_;
  EntryConsumer& consumer_;
  const unsigned char* const macKey_;
  const bool checkFinal_;
  ArchiveDigest digest_;
  State state_ = State::kBetween;
  uint64_t skippedFrom_ = 0;  // where the bytes being skipped began
  std::vector<unsigned char> chunk_;
  std::set<uint64_t> seen_;  // the indexes of the entries started
  Entry current_;            // the last entry started
  uint64_t lastIndex_ = 0;
  uint64_t started_ = 0;
  bool anyStarted_ = false;
  bool damaged_ = false;  // damage already reported here or by a consumer
};

void ArchiveScanner::ScanEntries(EntryConsumer& consumer, const unsigned char* macKey, bool checkFinal) {
  EntryScan(*this, consumer, macKey, checkFinal).Run();
}

}  // namespace qcpack_cli
