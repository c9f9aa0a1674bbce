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

void ArchiveScanner::ScanEntries(EntryConsumer& consumer, const unsigned char* macKey, bool checkFinal) {
  ArchiveDigest digest(macKey, headerRecord_.data(), headerRecord_.size());
  enum class State { kBetween, kInEntry, kSkipping } state = State::kBetween;
  uint64_t skippedFrom = 0;  // where the bytes being skipped began
  Entry current;
  std::vector<unsigned char> chunk;
  std::set<uint64_t> seen;
  uint64_t lastIndex = 0;
  uint64_t started = 0;
  bool anyStarted = false;
  bool damaged = false;  // damage already reported here or by a consumer

  auto breakEntry = [&](const std::string& why) {
    if (state == State::kInEntry) {
      if (!chunk.empty()) consumer.Records(std::move(chunk));
      chunk.clear();
      consumer.Broken(why);
    }
    damaged = true;
  };

  for (;;) {
    if (Interrupted()) {
      breakEntry("interrupted");
      return;
    }
    Frame f;
    const Read r = Next(&f);
    if (r == Read::kIoError) {
      breakEntry("the archive could not be read further");
      console_.Error(in_.error());
      return;
    }
    if (r == Read::kEnd || r == Read::kTruncated) {
      breakEntry("the archive is cut short inside this entry");
      const uint64_t finalRecord = format1::kFrameOverhead + format1::kFinalSize;
      if (state == State::kSkipping && in_.size() != 0 && in_.size() - skippedFrom == finalRecord) {
        // The bad record was the last one, of the final record's length: not a cut.
        console_.Damage("the final record of " + in_.name() + " at byte " + std::to_string(skippedFrom) +
                        " is damaged (checksum mismatch)");
      } else if (state == State::kSkipping) {
        console_.Damage("damaged data in " + in_.name() + " from byte " + std::to_string(skippedFrom) +
                        " runs to its end " + Where() + ": its final record is damaged or missing");
      } else {
        console_.Damage(in_.name() + " is truncated " + Where() + ": its final record is missing");
      }
      return;
    }
    if (r == Read::kBad) {
      if (state != State::kSkipping) skippedFrom = in_.offset();
      if (state == State::kInEntry) {
        breakEntry("a record of it is damaged (checksum mismatch " + Where() + ")");
      } else {
        console_.Damage("damaged data in " + in_.name() + " " + Where() + "; skipped");
        damaged = true;
      }
      state = State::kSkipping;
      Resync();
      continue;
    }

    if (state == State::kInEntry && (f.type == format1::kEntryBegin || f.type == format1::kFinal ||
                                     f.type == format1::kArchiveHeader)) {
      breakEntry("its end record is missing");
      state = State::kSkipping;
    }
    if (state == State::kInEntry) {
      if (f.type == format1::kEntryEnd) {
        format1::EntryEnd end;
        format1::EntryEnd::Decode(f.body(), f.length, &end);
        if (!chunk.empty()) consumer.Records(std::move(chunk));
        chunk.clear();
        consumer.End(end);
        digest.AddEntry(end);
        state = State::kBetween;
      } else {
        if (chunk.empty()) chunk.reserve(kChunkSize + kLargestFrame);
        chunk.insert(chunk.end(), f.raw, f.raw + f.rawLength);
        if (chunk.size() >= kChunkSize) {
          consumer.Records(std::move(chunk));
          chunk.clear();
        }
      }
      Consume(f.rawLength);
      continue;
    }

    if (f.type == format1::kEntryBegin) {
      std::string why;
      Entry e;
      if (!format1::DecodeEntryBegin(f.body(), f.length, &e, &why)) {
        console_.Damage("an entry record " + Where() + " is malformed (" + why + "); its entry is skipped");
        damaged = true;
        state = State::kSkipping;
        Consume(f.rawLength);
        continue;
      }
      if (!seen.insert(e.index).second) {
        console_.Damage("entry " + Quoted(e.path) + " appears twice; the repeat is skipped");
        damaged = true;
        state = State::kSkipping;
        Consume(f.rawLength);
        continue;
      }
      if (anyStarted && e.index < lastIndex) {
        console_.Damage("entry " + Quoted(e.path) + " is out of order (it was packed before " +
                        Quoted(current.path) + "): entries were moved");
        damaged = true;
      }
      lastIndex = e.index;
      anyStarted = true;
      ++started;
      current = e;
      consumer.Start(e);
      chunk.assign(f.raw, f.raw + f.rawLength);
      state = State::kInEntry;
      Consume(f.rawLength);
      continue;
    }

    if (f.type == format1::kFinal) {
      format1::Final final;
      format1::Final::Decode(f.body(), f.length, &final);
      Consume(f.rawLength);
      if (final.entries != started) {
        console_.Damage("the archive's final record lists " + std::to_string(final.entries) +
                        " entries, but " + std::to_string(started) + " were found");
        damaged = true;
      }
      const Digest expected = digest.Finish(final);
      if (checkFinal && !damaged && !SameDigest(expected, final.digest)) {
        console_.Damage(macKey != nullptr
                            ? "the archive does not authenticate: entries were altered, moved, "
                              "repeated or removed"
                            : "the archive's final checksum does not match its entries");
      }
      if (in_.Fill(1) != 0) console_.Damage("unexpected data after the end of the archive " + Where());
      return;
    }

    // Records outside an entry: after damage they are the rest of a broken
    // entry; otherwise they do not belong here.
    if (state != State::kSkipping) {
      console_.Damage("a stray record " + Where() + " was skipped");
      damaged = true;
      state = State::kSkipping;
    }
    Consume(f.rawLength);
  }
}

}  // namespace qcpack_cli
