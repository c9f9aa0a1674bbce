#include "tools/qcpack/read/unpack2.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <qcpack/qcpack.h>

#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/crc32c.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/read/entry_order.h"
#include "tools/qcpack/restore/extract.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/read/item_set.h"
#include "tools/qcpack/restore/placement_order.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {
namespace {

constexpr size_t kLargestFrame = format1::kFrameOverhead + format1::kMaxDataRecord;
constexpr size_t kBatch = 1u << 20;  // records handed to a worker at a time
constexpr size_t kBudgetPerWorker = 8u << 20;
constexpr size_t kBudgetMost = 48u << 20;
constexpr uint64_t kLargestItem = 4u << 20;
constexpr uint64_t kLargestIndex = 128u << 20;
// The index's plain bytes held in memory; the rest wait in a temporary file.
constexpr size_t kIndexInMemory = 2u << 20;
// Verified content a worker keeps while its group waits for its turn to be
// placed; past it (a group larger than packing makes) the group waits for
// every earlier one and places the rest as it comes.
constexpr size_t kMostDeferred = 16u << 20;

// ---------------------------------------------------------------------------
// Records.

struct Frame {
  uint8_t type = 0;
  uint32_t length = 0;
  const unsigned char* raw = nullptr;
  size_t rawLength = 0;
  const unsigned char* body() const { return raw + format1::kFrameHead; }
};
enum class Read { kRecord, kEnd, kTruncated, kBad, kIoError };

bool GoodFrame(const unsigned char* p, size_t have, Frame* f) {
  if (have < format1::kFrameHead) return false;
  const uint32_t length = Load32(p + 1);
  if (format::MaxBody(p[0]) == 0 || length > format::MaxBody(p[0]) || length < format::MinBody(p[0])) {
    return false;
  }
  const size_t whole = format1::kFrameOverhead + length;
  if (have < whole) return false;
  // Cheap fields before the CRC, so a scan through bytes that look like
  // record starts stays linear and small: a group record's kind and
  // reserved bytes.
  const unsigned char* body = p + format1::kFrameHead;
  if (p[0] == format::kGroupBegin && (body[8] > format::kIndex || body[9] != 0 || body[10] != 0 || body[11] != 0)) {
    return false;
  }
  if (Crc32c(0, p, format1::kFrameHead + length) != Load32(p + format1::kFrameHead + length)) return false;
  if (f != nullptr) {
    f->type = p[0];
    f->length = length;
    f->raw = p;
    f->rawLength = whole;
  }
  return true;
}

class Reader {
 public:
  Reader(ArchiveInput& in, Console& console) : in_(in), console_(console) {}

  // The magic and the first intact of the two header records, which
  // stand at fixed places one after the other.
  int ReadHeaders(format::Header* header, std::vector<unsigned char>* body) {
    Consume(sizeof format::kMagic);
    const size_t whole = format1::kFrameOverhead + format::kHeaderSize;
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
    size_t have = in_.Fill(format1::kFrameHead);
    if (in_.failed() && have < format1::kFrameHead) return Read::kIoError;
    if (have == 0) return Read::kEnd;
    if (have < format1::kFrameHead) return Read::kTruncated;
    const uint32_t length = Load32(in_.data() + 1);
    const uint8_t type = in_.data()[0];
    if (format::MaxBody(type) == 0 || length > format::MaxBody(type) || length < format::MinBody(type)) {
      return Read::kBad;
    }
    const size_t whole = format1::kFrameOverhead + length;
    have = in_.Fill(whole);
    if (have < whole) return in_.failed() ? Read::kIoError : Read::kTruncated;
    return GoodFrame(in_.data(), have, f) ? Read::kRecord : Read::kBad;
  }

  // After a bad record: skips it by its length when a good record follows,
  // else looks byte by byte for the next good group or trailer record.
  void Resync() {
    size_t have = in_.Fill(format1::kFrameHead);
    if (have >= format1::kFrameHead) {
      const uint32_t length = Load32(in_.data() + 1);
      if (format::MaxBody(in_.data()[0]) != 0 && length <= format::MaxBody(in_.data()[0])) {
        const size_t skip = format1::kFrameOverhead + length;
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
        if (have - at < format1::kFrameOverhead + format::kTrailerSize && at > 0) break;  // refill first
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

// ---------------------------------------------------------------------------
// Keys.

// The library's key for the pieces, derived once per key text, salt and
// cost (a long-lived process reading many archives keeps a few).
bool LibraryKey(const SecretBytes& keyText, const QCKeyParameters& params, unsigned char out[32]) {
  static std::mutex mutex;
  static std::map<std::string, std::array<unsigned char, 32>> cache;
  Hasher id(nullptr, "qcpack library key cache");
  id.Update(keyText.data(), keyText.size());
  id.Update(&params, sizeof params);
  const Digest d = id.Finish();
  const std::string name(d.begin(), d.end());
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(name);
  if (it == cache.end()) {
    std::array<unsigned char, 32> key;
    if (QCDeriveUnpackKey(QString(keyText.chars(), keyText.size()), params, key.data()) != 0) return false;
    if (cache.size() >= 4) {
      for (auto& k : cache) QCSecureWipe(k.second.data(), k.second.size());
      cache.clear();
    }
    it = cache.emplace(name, key).first;
    QCSecureWipe(key.data(), key.size());
  }
  std::memcpy(out, it->second.data(), 32);
  return true;
}

QCKeyParameters ParamsOf(const format::Header& h) {
  QCKeyParameters p;
  std::memcpy(p.salt, h.libSalt, 16);
  p.log2N = h.libLog2N;
  p.r = h.libR;
  p.p = h.libP;
  return p;
}

// ---------------------------------------------------------------------------
// What the workers share.

struct Restore {
  const format::Header* header = nullptr;
  const unsigned char* macKey = nullptr;  // null without encryption
  const unsigned char* libKey = nullptr;  // 32 bytes, with encryption
  Extractor* extractor = nullptr;         // null: verify or list
  bool verbose = false;
  bool collect = false;  // list by a scan: keep every item
  const Selection* selection = nullptr;  // null: every entry
  bool toStdout = false;  // -O: verified file bytes go to standard output

  // Files that hard links asked for name, read through the index: restored too.
  std::set<std::string> linkTargets;

  // Whether the entry is restored (or checked): the names asked for, less --exclude.
  bool Taken(const Entry& e) const {
    return selection == nullptr || selection->Taken(e.path) || linkTargets.count(e.path) != 0;
  }

  std::mutex mutex;
  // Items verified or already named, by (entry, offset).
  ItemSet seen;
  // list by a scan: each entry's first item (offset 0), listed at the
  // end in walk order.
  std::unique_ptr<EntryOrder> collected;
  // Overlapping names are placed in archive order, whatever -j.
  PlacementOrder order;
  // For the summary: the entries restored (verified, or written out) and
  // their bytes. A link counts when it is handed to the extractor.
  std::atomic<uint64_t> entriesDone{0};
  std::atomic<uint64_t> bytesDone{0};
  // Large files being restored part by part.
  struct Large {
    std::shared_ptr<Extractor::File> file;
    std::set<uint64_t> parts;  // taken by a worker
    uint64_t written = 0;      // of those, written
    uint64_t cut = UINT64_MAX;  // where a part found the file ended when packed
    bool created = false;
    bool failed = false;
    Entry entry;
  };
  std::map<uint64_t, Large> large;

  // Entries taken whose items say their bytes are not all the file's, by
  // name: the heaviest mark of their items, and where a short one ended.
  struct NotWhole {
    format::ItemMark mark = format::ItemMark::kWhole;
    uint64_t end = UINT64_MAX;
  };
  std::map<std::string, NotWhole> notWhole;
  // What packing could not take, as the index lists it (names taken only).
  std::vector<std::pair<std::string, std::string>> leftOut;
};

// Why a group was cut off when the user interrupted: not damage.
const char kInterrupted[] = "interrupted";

struct Line {
  enum Kind { kList, kDamage, kProblem, kData } kind;
  Problem problem;
  std::string text;  // kData: the bytes for standard output
};

std::string MarkerText(uint16_t marker) {
  switch (marker) {
    case MEDIA_COMPRESSED: return "decompression failed";
    case MEDIA_ENCRYPTED: return "decryption failed";
    default: return "checksum mismatch";
  }
}

// Replays one group's records into a library unpacker and takes its
// stream apart into items.
class GroupReader : public QCStreamUnpacker {
 public:
  explicit GroupReader(Restore& r) : r_(r) {
    InitQCStreamUnpacker();
    if (r_.libKey != nullptr) {
      const QCKeyParameters params = ParamsOf(*r_.header);
      ring_.PinKeyParameters(params);
      ring_.AddDerivedKey(params, r_.libKey);
    }
    UseKeyRing(&ring_);
  }

  // unit: the group's place among those of the pool, for the order of
  // what is placed on disk.
  void Begin(const format::GroupBegin& begin, uint64_t unit = 0) {
    begin_ = begin;
    unit_ = unit;
    deferred_.clear();
    deferredBytes_ = 0;
    direct_ = false;
    const std::vector<unsigned char> body = begin.Encode();
    groupHash_.reset(new Hasher(r_.macKey, begin.kind == format::kIndex ? format::kIndexLabel
                                                                          : format::kGroupLabel));
    groupHash_->Update(body.data(), body.size());
    Store64(groupNumber_, begin.group);
    marker_ = 0;
    stray_ = false;
    foreignKey_ = false;
    checkPiece_ = false;
    consumed_ = 0;
    items_ = 0;
    state_ = kLength;
    need_ = 2;
    buffer_.clear();
    index_.reset(begin.kind == format::kIndex ? new ByteSpool(kIndexInMemory) : nullptr);
    unkept_.clear();
    broken_.clear();
    lines_.clear();
    started_ = false;
  }

  void Feed(std::vector<unsigned char>& records) {
    unsigned char* p = records.data();
    unsigned char* end = p + records.size();
    while (end - p >= ptrdiff_t(format1::kFrameOverhead)) {
      const uint8_t type = p[0];
      const uint32_t length = Load32(p + 1);
      unsigned char* body = p + format1::kFrameHead;
      if (size_t(end - body) < size_t(length) + format1::kFrameTail) break;
      if (type == format1::kPackedHeader && length == format1::kPackedHeaderSize) {
        QC_STREAM header;
        header.ReadRecord(body);
        header.firstPiece = body[QC_STREAM::kRecordSize] != 0 ? 1 : 0;
        checkPiece_ = (header.mediaAttributes & MEDIA_ENCRYPTED) != 0 && header.streamId != QC_STREAM_ID_CSUM;
        PackedData(&header);
      } else if (type == format1::kPackedData) {
        if (checkPiece_ && length >= 4 + 21 && r_.libKey != nullptr) {
          // A piece that names another salt or cost than the header opens
          // with no key of this archive: say so (nothing is derived for it).
          const unsigned char* piece = body + 4;
          const format::Header& h = *r_.header;
          if (piece[2] != h.libLog2N || piece[3] != h.libR || piece[4] != h.libP ||
              std::memcmp(piece + 5, h.libSalt, 16) != 0) {
            foreignKey_ = true;
          }
        }
        checkPiece_ = false;
        PackedData(body, length);
      }
      p = body + length + format1::kFrameTail;
    }
  }

  // Ends the group: why it is damaged (empty when it is not), and the lines to report.
  std::string End(const format::GroupEnd* end, const std::string& broken) {
    EndOfPackedData();
    std::string why = broken;
    if (why.empty() && marker_ != 0) why = MarkerText(marker_);
    if (why.empty() && stray_) why = "a stream that does not belong to it";
    if (why.empty() && !broken_.empty()) why = broken_;
    if (why.empty() && begin_.kind != format::kIndex && (state_ != kLength || need_ != 2 || items_ != begin_.items)) {
      why = "it ends inside an entry";
    }
    if (why.empty() && consumed_ != begin_.streamLength) why = "it is shorter than recorded";
    if (why.empty() && (end == nullptr || !SameDigest(groupHash_->Finish(), end->digest))) {
      why = r_.macKey != nullptr ? "authentication failed" : "checksum mismatch";
    }
    if (!why.empty() && foreignKey_) {
      why += " (its pieces name another key derivation than the archive header; none was made for them)";
    }
    if (!why.empty() && state_ != kLength && started_ && begin_.kind != format::kIndex) {
      // The item under way is lost with the group.
      if (why == kInterrupted) {
        NameInterrupted(item_);
      } else {
        NameDamaged(item_, why);
      }
    }
    if (why == kInterrupted) {
      ResetAfterDamage();
    } else if (!why.empty() && !unkept_.empty() && why == broken_) {
      // Not damage: this machine has nowhere to keep the index.
      Problem problem;
      problem.kind = Problem::kFailed;
      problem.message = unkept_;
      lines_.push_back({Line::kProblem, problem, ""});
      ResetAfterDamage();
    } else if (!why.empty()) {
      lines_.push_back({Line::kDamage, Problem(),
                        std::string(begin_.kind == format::kIndex ? "the archive's index" : "group " + std::to_string(begin_.group)) +
                            " is damaged: " + why});
      ResetAfterDamage();
    }
    return why;
  }

  // Why the index group's bytes could not be kept (empty when they were).
  const std::string& unkept() const { return unkept_; }

  std::vector<Line>& lines() { return lines_; }
  // The index group's plain bytes.
  std::unique_ptr<ByteSpool>& index() { return index_; }

 private:
  enum State { kLength, kHeader, kContent, kDigest };

  void ResetAfterDamage() {
    partFile_.reset();
    InitQCStreamUnpacker();
    UseKeyRing(&ring_);
  }

  void UnpackedHeader(QC_STREAM* header) override {
    if (header->streamId == QC_STREAM_ID_CRPT) {
      if (marker_ == 0) {
        const uint16_t bits = header->mediaAttributes & (MEDIA_CHECKSUMMED | MEDIA_COMPRESSED | MEDIA_ENCRYPTED);
        marker_ = bits != 0 ? bits : static_cast<uint16_t>(MEDIA_CHECKSUMMED);
      }
      return;
    }
    const uint32_t want = QCStreamIdOf(begin_.kind == format::kIndex ? "INDX" : "GRUP");
    if (header->streamId != want) stray_ = true;
  }

  void UnpackedData(unsigned char* data, unsigned long length) override {
    if (marker_ != 0 || stray_ || !broken_.empty()) return;
    if (length > begin_.streamLength - consumed_) {
      broken_ = "more data than recorded";
      return;
    }
    consumed_ += length;
    if (begin_.kind == format::kIndex) {
      if (index_->size() + length > kLargestIndex) {
        broken_ = "an index larger than this reader takes";
        return;
      }
      groupHash_->Update(data, length);
      index_->tail().insert(index_->tail().end(), data, data + length);
      if (!index_->Spill()) broken_ = unkept_ = index_->failure();
      return;
    }
    while (length > 0 && broken_.empty()) {
      if (state_ == kContent && streaming_) {
        // A part goes straight into its file's temporary, which gets its
        // name only once every part has come and verified.
        const size_t k = std::min<size_t>(length, need_ - streamed_);
        itemHash_->Update(data, k);
        KeepLast(data, k);
        if (partFile_ && partError_.empty()) WritePart(data, k);
        streamed_ += k;
        data += k;
        length -= k;
        if (streamed_ == need_) Step();
        continue;
      }
      // Content goes straight to where it is written from; fields to a small buffer.
      std::vector<unsigned char>& into = state_ == kContent ? content_ : buffer_;
      const size_t k = std::min<size_t>(length, need_ - into.size());
      into.insert(into.end(), data, data + k);
      data += k;
      length -= k;
      if (into.size() == need_) Step();
    }
  }

  // Writes the next k bytes of the part under way at their place: with a
  // map, each extent's bytes at its own offset, the holes never written.
  void WritePart(const unsigned char* data, size_t k) {
    if (!item_.mapped) {
      partFile_->WriteAt(data, k, item_.offset + streamed_, &partError_);
      return;
    }
    uint64_t at = streamed_;  // among the stored bytes
    while (k > 0 && partError_.empty()) {
      while (at >= extentEnd_) {  // the extents are checked to sum to the stored length
        extentStart_ = extentEnd_;
        extentEnd_ += item_.extents[++extent_].length;
      }
      const format::Extent& x = item_.extents[extent_];
      const size_t n = size_t(std::min<uint64_t>(k, extentEnd_ - at));
      partFile_->WriteAt(data, n, item_.offset + x.offset + (at - extentStart_), &partError_);
      data += n;
      k -= n;
      at += n;
    }
  }

  // The stored bytes of the item under way put back at their places in
  // its range, holes as zeros: what a run's file or -O is given.
  void Unmap() {
    if (!item_.mapped) return;
    std::vector<unsigned char> whole(size_t(item_.span), 0);
    size_t from = 0;
    for (const format::Extent& x : item_.extents) {
      std::memcpy(whole.data() + x.offset, content_.data() + from, size_t(x.length));
      from += size_t(x.length);
    }
    content_.swap(whole);
  }

  // A whole field is in the buffer.
  void Step() {
    std::string why;
    switch (state_) {
      case kLength: {
        need_ = Load16(buffer_.data());
        header_ = buffer_;
        state_ = kHeader;
        buffer_.clear();
        if (need_ < format::kItemFixed - 2) broken_ = "malformed entry header";
        return;
      }
      case kHeader: {
        header_.insert(header_.end(), buffer_.begin(), buffer_.end());
        if (!format::DecodeItem(buffer_.data(), buffer_.size(), (r_.header->flags & format::kFlagSparseMaps) != 0,
                                 &item_, &why) ||
            item_.range() > kLargestItem ||
            (begin_.kind == format::kPart && item_.entry.size <= format::kPartBytes) ||
            (begin_.kind == format::kRun && (item_.offset != 0 || item_.range() != item_.entry.size))) {
          broken_ = why.empty() ? "entry header out of range" : why;
          return;
        }
        started_ = true;
        itemHash_.reset(new Hasher(r_.macKey, format::kItemLabel));
        itemHash_->Update(groupNumber_, sizeof groupNumber_);
        itemHash_->Update(header_.data(), header_.size());
        buffer_.clear();
        // With -O a part is kept whole, to go out in order once verified.
        streaming_ = begin_.kind == format::kPart && !r_.toStdout;
        if (streaming_ && !StartPart()) return;
        if (item_.length == 0) {
          state_ = kDigest;
          need_ = format::ItemDigestSize(r_.header->flags);
        } else if (streaming_) {
          state_ = kContent;
          need_ = size_t(item_.length);
          streamed_ = 0;
          lastUsed_ = 0;
          extent_ = 0;
          extentStart_ = 0;
          extentEnd_ = item_.mapped ? item_.extents[0].length : 0;
        } else {
          state_ = kContent;
          need_ = size_t(item_.length);
          content_.clear();
          content_.reserve(need_);
        }
        return;
      }
      case kContent:
        if (!streaming_) itemHash_->Update(content_.data(), content_.size());
        buffer_.clear();
        state_ = kDigest;
        need_ = format::ItemDigestSize(r_.header->flags);
        return;
      case kDigest: {
        // A short digest is compared as the first bytes of the full one.
        const size_t n = buffer_.size();
        Digest stored{};
        std::memcpy(stored.data(), buffer_.data(), n);
        groupHash_->Update(stored.data(), n);
        const Digest whole = itemHash_->Finish();
        const auto matches = [&](format::ItemMark mark) {
          Digest computed = format::MarkItemDigest(r_.macKey, whole, mark);
          std::fill(computed.begin() + std::ptrdiff_t(n), computed.end(), 0);
          return SameDigest(computed, stored);
        };
        // Packing marks an item whose bytes are not all the file's (rare):
        // the marks are tried only when the digest is not the item's own.
        format::ItemMark mark = format::ItemMark::kWhole;
        bool good = matches(mark);
        for (format::ItemMark m : {format::ItemMark::kUnread, format::ItemMark::kShort}) {
          if (!good && matches(m)) {
            good = true;
            mark = m;
          }
        }
        ++items_;
        if (item_.length == 0) content_.clear();
        cut_ = UINT64_MAX;
        if (good && mark == format::ItemMark::kShort && !FindCut()) {
          NameDamaged(item_, "the padding of what packing read of it is malformed");
        } else if (good) {
          Commit(mark);
        } else {
          NameDamaged(item_, r_.macKey != nullptr ? "authentication failed" : "its content does not match its checksum");
        }
        started_ = false;
        content_.clear();
        // A worker holds a part's 4 MiB only while it restores it.
        if (content_.capacity() > (1u << 20)) std::vector<unsigned char>().swap(content_);
        buffer_.clear();
        state_ = kLength;
        need_ = 2;
        return;
      }
    }
  }

  void NameDamaged(const format::Item& item, const std::string& why) {
    partFile_.reset();
    {
      std::lock_guard<std::mutex> lock(r_.mutex);
      if (!r_.seen.Insert(item.entry.index, item.offset)) return;
      if (begin_.kind == format::kPart) {
        Restore::Large& l = r_.large[item.entry.index];
        l.entry = item.entry;
        l.failed = true;
        if (l.file) l.file->Discard();  // its room is not held until the end
        l.file.reset();
      }
    }
    lines_.push_back({Line::kDamage, Problem(), "damaged entry " + Quoted(item.entry.path) + ": " + why});
  }

  // An item cut off by an interruption is not damaged: named once for its
  // entry, as what was under way.
  void NameInterrupted(const format::Item& item) {
    partFile_.reset();
    {
      std::lock_guard<std::mutex> lock(r_.mutex);
      if (!r_.seen.Insert(item.entry.index, item.offset)) return;
      if (begin_.kind == format::kPart) {
        Restore::Large& l = r_.large[item.entry.index];
        l.entry = item.entry;
        if (l.failed) return;  // named for another of its parts
        l.failed = true;
        if (l.file) l.file->Discard();
        l.file.reset();
      }
    }
    Problem problem;
    problem.kind = Problem::kFailed;
    const char* doing = r_.collect ? "listing" : r_.toStdout ? "writing out" : r_.extractor ? "restoring" : "verifying";
    problem.message = std::string("interrupted while ") + doing + " " + Quoted(item.entry.path) +
                      (r_.extractor != nullptr ? "; it is not restored" : "");
    lines_.push_back({Line::kProblem, problem, ""});
  }

  // The last bytes of a part's content as they stream past.
  void KeepLast(const unsigned char* data, size_t k) {
    const size_t keep = std::min(k, last_.size());
    const size_t stay = std::min(lastUsed_, last_.size() - keep);
    std::memmove(last_.data(), last_.data() + lastUsed_ - stay, stay);
    std::memcpy(last_.data() + stay, data + k - keep, keep);
    lastUsed_ = stay + keep;
  }

  // A short item: where its file ended, from the length its padding
  // tells (the padding's end is the content's). False when it tells none.
  bool FindCut() {
    const unsigned char* last = streaming_ ? last_.data() : content_.data();
    size_t n = streaming_ ? lastUsed_ : content_.size();
    if (!streaming_ && n > format::kMostPaddingTail) {
      last += n - format::kMostPaddingTail;
      n = format::kMostPaddingTail;
    }
    uint64_t padding = 0;
    if (!format::DecodePaddingTail(last, n, &padding) || padding > item_.length) return false;
    cut_ = format::FileOffsetOfStored(item_, item_.length - padding);
    return true;
  }

  void Commit(format::ItemMark mark) {
    const Entry& e = item_.entry;
    const bool part = begin_.kind == format::kPart;
    {
      std::lock_guard<std::mutex> lock(r_.mutex);
      if (!r_.seen.Insert(e.index, item_.offset)) {
        lines_.push_back({Line::kDamage, Problem(), "entry " + Quoted(e.path) + " appears twice; the repeat is skipped"});
        return;
      }
      if (r_.collect && item_.offset == 0) r_.collected->Add(begin_.group, 0, item_);
      if (mark != format::ItemMark::kWhole && r_.Taken(e)) {
        Restore::NotWhole& w = r_.notWhole[e.path];
        w.mark = std::max(w.mark, mark);
        w.end = std::min(w.end, cut_);
      }
      if (mark == format::ItemMark::kUnread && part && !r_.collect && r_.Taken(e)) {
        // Its parts restore nothing: the temporary goes now.
        Restore::Large& l = r_.large[e.index];
        l.entry = e;
        l.failed = true;
        if (l.file) l.file->Discard();
        l.file.reset();
      }
    }
    if (r_.collect || !r_.Taken(e)) return;
    // Bytes that were not read from the file never appear under its name.
    if (mark == format::ItemMark::kUnread) {
      partFile_.reset();
      return;
    }
    if (!part || r_.toStdout) Unmap();
    // What a short file held ends where packing found its end.
    if (cut_ != UINT64_MAX && (!part || r_.toStdout)) content_.resize(size_t(cut_ - item_.offset));
    if (r_.toStdout) {
      // Verified bytes only, in archive order: the reports keep group order.
      if (e.type == EntryType::kFile && !content_.empty()) {
        lines_.push_back({Line::kData, Problem(), std::string(content_.begin(), content_.end())});
      }
      r_.entriesDone += item_.offset == 0 ? 1 : 0;
      r_.bytesDone += item_.range();
      if (r_.verbose) lines_.push_back({Line::kList, Problem(), ShowName(e.path)});
      return;
    }
    Problem problem;
    if (const char* unsafe = UnsafeName(e.path)) {
      problem.kind = Problem::kRefused;
      problem.message = "refusing to restore " + Quoted(e.path) + ": " + unsafe;
      lines_.push_back({Line::kProblem, problem, ""});
      return;
    }
    Deferred d;
    d.entry = e;
    d.part = part;
    d.offset = item_.offset;
    d.lineAt = lines_.size();
    if (part) {
      d.file = std::move(partFile_);
      d.error = std::move(partError_);
      d.cut = cut_;
      partError_.clear();
    } else if (e.type == EntryType::kFile) {
      d.content.swap(content_);
    }
    Defer(std::move(d));
  }

  // Verified: what the item places on disk waits for the group's turn
  // (see PlacementOrder), unless the group already had to place at once.
  struct Deferred {
    Entry entry;
    bool part = false;
    uint64_t offset = 0;
    std::shared_ptr<Extractor::File> file;  // a part's
    std::string error;                      // a part's write error
    uint64_t cut = UINT64_MAX;              // a short part's end in its file
    std::vector<unsigned char> content;     // a file of a run
    size_t lineAt = 0;                      // where its lines go among the group's
  };

  void Defer(Deferred&& d) {
    if (r_.extractor == nullptr || direct_) {
      std::vector<Line> lines;
      Place(d, &lines);
      for (Line& l : lines) lines_.push_back(std::move(l));
      return;
    }
    deferredBytes_ += d.content.size() + d.entry.path.size() + sizeof d;
    deferred_.push_back(std::move(d));
    if (deferredBytes_ > kMostDeferred) {
      // Too much to hold: after every earlier group, the rest as it comes.
      r_.order.Publish(unit_, {}, true);
      published_ = true;
      PlaceDeferred();
      direct_ = true;
    }
  }

 public:
  // After End: places what the group's verified items hold, in its turn.
  void PlaceDeferred() {
    if (r_.extractor == nullptr) return;
    if (!published_) {
      std::vector<PlacementOrder::Claim> claims;
      claims.reserve(deferred_.size());
      for (const Deferred& d : deferred_) {
        const EntryType t = d.entry.type;
        if (t == EntryType::kSymlink || t == EntryType::kHardLink) continue;  // made at the end
        claims.push_back({&d.entry.path, t == EntryType::kDirectory, d.entry.index});
      }
      r_.order.Publish(unit_, claims);
      published_ = true;
    }
    if (!deferred_.empty() && r_.order.Wait(unit_)) {
      std::vector<Line> merged;
      size_t at = 0;
      for (Deferred& d : deferred_) {
        for (; at < d.lineAt && at < lines_.size(); ++at) merged.push_back(std::move(lines_[at]));
        Place(d, &merged);
      }
      for (; at < lines_.size(); ++at) merged.push_back(std::move(lines_[at]));
      lines_.swap(merged);
    }
    deferred_.clear();
    deferredBytes_ = 0;
  }
  // The group is over: later groups no longer wait for it.
  void EndTurn() {
    if (r_.extractor == nullptr) return;
    if (!published_) r_.order.Publish(unit_, {});
    r_.order.Done(unit_);
    published_ = false;
  }

 private:
  void Place(Deferred& d, std::vector<Line>* lines) {
    const Entry& e = d.entry;
    Extractor* x = r_.extractor;
    Problem problem;
    if (d.part) {
      FinishPart(d, lines);
      return;
    }
    if (x != nullptr) {
      if (e.type == EntryType::kFile) {
        problem = x->WriteWholeFile(e, d.content.data(), d.content.size());
      } else if (e.type == EntryType::kDirectory) {
        problem = x->MakeDirectory(e);
      } else if (e.type == EntryType::kHardLink) {
        x->AddHardLink(e);
      } else if (e.type == EntryType::kSymlink) {
        x->AddSymlink(e);
      } else {
        problem = x->MakeNode(e);
      }
    }
    if (problem) {
      lines->push_back({Line::kProblem, problem, ""});
      return;
    }
    ++r_.entriesDone;
    r_.bytesDone += e.size;
    if (r_.verbose) lines->push_back({Line::kList, Problem(), ShowName(e.path)});
  }

  // A part of a large file: checked for its place, and given the file's
  // temporary (made by the first part to come) to be written into as its
  // bytes arrive. False when the part cannot be in this archive.
  bool StartPart() {
    const Entry& e = item_.entry;
    partFile_.reset();
    partError_.clear();
    if (item_.offset % format::kPartBytes != 0 ||
        item_.range() != std::min<uint64_t>(format::kPartBytes, e.size - item_.offset)) {
      broken_ = "a part out of place";
      return false;
    }
    if (r_.collect || !r_.Taken(e)) return true;
    std::lock_guard<std::mutex> lock(r_.mutex);
    // A repeat writes nothing: it is named when it ends.
    if (r_.seen.Contains(e.index, item_.offset)) return true;
    Restore::Large& l = r_.large[e.index];
    if (!l.created && !l.failed) {
      l.created = true;
      l.entry = e;
      if (UnsafeName(e.path) != nullptr) l.failed = true;  // refused when it ends
      if (r_.extractor != nullptr && !l.failed) {
        Problem problem;
        l.file = r_.extractor->CreateFile(e, &problem);
        if (!l.file) {
          l.failed = true;
          lines_.push_back({Line::kProblem, problem, ""});
        }
      }
    }
    if (!l.failed) partFile_ = l.file;
    return true;
  }

  // The part verified: the file gets its name when it was the last.
  void FinishPart(Deferred& d, std::vector<Line>* lines) {
    const Entry& e = d.entry;
    if (!r_.Taken(e)) return;
    const uint64_t parts = (e.size + format::kPartBytes - 1) / format::kPartBytes;
    std::shared_ptr<Extractor::File> file = std::move(d.file);
    std::lock_guard<std::mutex> lock(r_.mutex);
    Restore::Large& l = r_.large[e.index];
    if (!d.error.empty()) {
      // A full disk: the part's file goes now, not at the end, so that
      // the entries after it still have the room it took.
      l.failed = true;
      if (l.file) l.file->Discard();
      l.file.reset();
      Problem p;
      p.kind = Problem::kFailed;
      p.message = d.error;
      lines->push_back({Line::kProblem, p, ""});
      return;
    }
    if (l.failed || !l.parts.insert(d.offset).second) return;
    l.cut = std::min(l.cut, d.cut);
    if (++l.written == parts) {
      Problem p;
      if (l.file && l.cut != UINT64_MAX) l.file->Cut(l.cut);
      if (l.file) p = l.file->Commit();
      l.file.reset();
      if (p) {
        lines->push_back({Line::kProblem, p, ""});
      } else {
        ++r_.entriesDone;
        r_.bytesDone += e.size;
        if (r_.verbose) lines->push_back({Line::kList, Problem(), ShowName(e.path)});
      }
      l.failed = true;  // done: nothing more may join it
      l.parts.insert(UINT64_MAX);
    }
  }

  Restore& r_;
  uint64_t unit_ = 0;
  std::vector<Deferred> deferred_;
  size_t deferredBytes_ = 0;
  bool direct_ = false;     // placing as items verify (after every earlier group)
  bool published_ = false;  // the group's names are known to r_.order
  QCUnpackKeyRing ring_;
  format::GroupBegin begin_;
  std::unique_ptr<Hasher> groupHash_;
  std::unique_ptr<Hasher> itemHash_;
  unsigned char groupNumber_[8] = {};
  uint16_t marker_ = 0;
  bool stray_ = false;
  bool foreignKey_ = false;
  bool checkPiece_ = false;
  bool started_ = false;
  std::string broken_;
  uint64_t consumed_ = 0;
  uint32_t items_ = 0;
  State state_ = kLength;
  size_t need_ = 2;
  std::vector<unsigned char> buffer_;
  std::vector<unsigned char> header_;
  std::vector<unsigned char> content_;
  std::unique_ptr<ByteSpool> index_;
  std::string unkept_;
  bool streaming_ = false;  // the item under way is a part, written as it comes
  size_t streamed_ = 0;
  // With a map: the extent the part's next bytes go to, and where it
  // starts and ends among the stored bytes.
  size_t extent_ = 0;
  uint64_t extentStart_ = 0, extentEnd_ = 0;
  std::shared_ptr<Extractor::File> partFile_;
  std::string partError_;
  // A streamed part's last content bytes, where a short one's padding
  // tells its length.
  std::array<unsigned char, format::kMostPaddingTail> last_{};
  size_t lastUsed_ = 0;
  uint64_t cut_ = UINT64_MAX;  // a short item's end in its file
  format::Item item_;
  std::vector<Line> lines_;
};

// ---------------------------------------------------------------------------
// Workers: one group at a time each; reports in group order.

class GroupPool {
 public:
  struct Result {
    std::string damage;  // empty when intact
    format::GroupBegin begin;
    std::shared_ptr<ByteSpool> index;  // of the index group, intact
    bool unkept = false;  // the index group's bytes had nowhere to be kept (said)
  };

  GroupPool(Restore& restore, unsigned workers, Console& console)
      : restore_(restore),
        console_(console),
        budget_(std::min(kBudgetMost, kBudgetPerWorker * (workers == 0 ? 1 : workers))) {
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
      threads_.emplace_back([this] { Run(); });
    }
  }
  ~GroupPool() { Close(); }

  void Begin(const format::GroupBegin& begin) {
    auto task = std::make_shared<Task>();
    task->begin = begin;
    std::lock_guard<std::mutex> lock(mutex_);
    task->sequence = sequence_++;
    current_ = task;
    waiting_.push_back(task);
    taskReady_.notify_one();
  }
  void Records(std::vector<unsigned char>&& records) { Push(Message{Message::kRecords, std::move(records), {}, {}}); }
  void End(const format::GroupEnd& end) { Push(Message{Message::kEnd, {}, end, {}}); }
  void Broken(const std::string& why) { Push(Message{Message::kBroken, {}, {}, why}); }
  bool open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ != nullptr;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      taskReady_.notify_all();
      if (current_) current_->arrived.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // After Close: every group's result, in archive order.
  std::vector<Result>& results() { return results_; }

 private:
  struct Message {
    enum Kind { kRecords, kEnd, kBroken } kind;
    std::vector<unsigned char> records;
    format::GroupEnd end;
    std::string why;
  };
  struct Task {
    size_t sequence = 0;
    format::GroupBegin begin;
    std::deque<Message> messages;
    std::condition_variable arrived;
    bool waiting = false;
  };

  void Push(Message&& m) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!current_) return;
    const size_t size = m.records.size();
    while (inFlight_ != 0 && inFlight_ + size > budget_ && !Interrupted() && !closing_) {
      scannerWaiting_ = true;
      drained_.wait_for(lock, std::chrono::milliseconds(200));
      scannerWaiting_ = false;
    }
    inFlight_ += size;
    const bool last = m.kind != Message::kRecords;
    current_->messages.push_back(std::move(m));
    if (current_->waiting) current_->arrived.notify_one();
    if (last) current_.reset();
  }

  std::shared_ptr<Task> NextTask() {
    std::unique_lock<std::mutex> lock(mutex_);
    taskReady_.wait(lock, [&] { return !waiting_.empty() || closing_; });
    if (waiting_.empty()) return nullptr;
    std::shared_ptr<Task> t = waiting_.front();
    waiting_.pop_front();
    return t;
  }

  bool NextMessage(Task& task, Message* m) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!task.messages.empty()) {
        *m = std::move(task.messages.front());
        task.messages.pop_front();
        inFlight_ -= m->records.size();
        if (scannerWaiting_) drained_.notify_one();
        return true;
      }
      if (closing_ || Interrupted()) return false;
      task.waiting = true;
      task.arrived.wait(lock);
      task.waiting = false;
    }
  }

  void Run() {
    GroupReader reader(restore_);
    while (std::shared_ptr<Task> task = NextTask()) {
      reader.Begin(task->begin, task->sequence);
      Message m;
      std::string broken;
      bool ended = false;
      format::GroupEnd end;
      while (NextMessage(*task, &m)) {
        if (m.kind == Message::kRecords) {
          reader.Feed(m.records);
          continue;
        }
        if (m.kind == Message::kBroken) {
          broken = m.why;
        } else {
          ended = true;
          end = m.end;
        }
        break;
      }
      if (!ended && broken.empty()) broken = kInterrupted;
      if (ended && end.group != task->begin.group) broken = "its end record belongs to another group";
      Result result;
      result.begin = task->begin;
      result.damage = reader.End(ended ? &end : nullptr, broken);
      // Items verified before any damage are placed, in the group's turn.
      reader.PlaceDeferred();
      reader.EndTurn();
      if (task->begin.kind == format::kIndex && result.damage.empty()) result.index = std::move(reader.index());
      result.unkept = !reader.unkept().empty();
      Report(task->sequence, std::move(reader.lines()), std::move(result));
    }
  }

  void Report(size_t sequence, std::vector<Line>&& lines, Result&& result) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    pending_[sequence] = {std::move(lines), std::move(result)};
    for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
      for (const Line& line : it->second.first) {
        if (line.kind == Line::kData) {
          WriteOut(line.text);
        } else if (line.kind == Line::kList) {
          console_.List(line.text);
        } else if (line.kind == Line::kDamage) {
          console_.Damage(line.text);
        } else {
          line.problem.Report(console_);
        }
      }
      results_.push_back(std::move(it->second.second));
      pending_.erase(it);
      ++next_;
    }
  }

  void WriteOut(const std::string& data) {
    if (outFailed_) return;
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(STDOUT_FILENO, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR && !Interrupted()) continue;
      if (n <= 0) {
        console_.Error("cannot write to standard output: " + ErrnoText(errno));
        outFailed_ = true;
        return;
      }
      done += size_t(n);
    }
  }

  Restore& restore_;
  Console& console_;
  bool outFailed_ = false;  // with reportMutex_ held
  std::mutex mutex_;
  std::condition_variable taskReady_;
  std::condition_variable drained_;
  std::deque<std::shared_ptr<Task>> waiting_;
  std::shared_ptr<Task> current_;
  size_t sequence_ = 0;
  size_t inFlight_ = 0;
  size_t budget_;
  bool closing_ = false;
  bool scannerWaiting_ = false;
  std::vector<std::thread> threads_;
  std::mutex reportMutex_;
  size_t next_ = 0;
  std::map<size_t, std::pair<std::vector<Line>, Result>> pending_;
  std::vector<Result> results_;
};

// ---------------------------------------------------------------------------
// The scan: every record in order, each group to the pool.

struct ScanResult {
  bool trailerFound = false;
  format::Trailer trailer;
  std::map<uint64_t, format::GroupEnd> ends;  // of groups whose end record was read
};

void Scan(Reader& reader, ArchiveInput& in, GroupPool& pool, Console& console, ScanResult* out) {
  enum class State { kBetween, kInGroup, kSkipping } state = State::kBetween;
  uint64_t skippedFrom = 0;  // where the bytes being skipped began
  std::vector<unsigned char> batch;
  uint64_t expected = 0;
  auto breakGroup = [&](const std::string& why) {
    if (state == State::kInGroup) {
      if (!batch.empty()) pool.Records(std::move(batch));
      batch.clear();
      pool.Broken(why);
    }
  };
  for (;;) {
    if (Interrupted()) {
      breakGroup(kInterrupted);
      return;
    }
    Frame f;
    const Read r = reader.Next(&f);
    if (r == Read::kIoError && Interrupted()) {
      breakGroup(kInterrupted);  // a read cut off by the user, not a failure
      return;
    }
    if (r == Read::kIoError) {
      breakGroup("the archive could not be read further");
      console.Error(in.error());
      return;
    }
    if (r == Read::kEnd || r == Read::kTruncated) {
      breakGroup("the archive is cut short inside it");
      if (state == State::kSkipping && in.size() != 0 && in.size() - skippedFrom == format::kTrailerRecord) {
        // The bad record was the last one, of the trailer's length: not a cut.
        console.Damage("the trailer of " + in.name() + " at byte " + std::to_string(skippedFrom) +
                       " is damaged (checksum mismatch)");
      } else if (state == State::kSkipping) {
        console.Damage("damaged data in " + in.name() + " from byte " + std::to_string(skippedFrom) +
                       " runs to its end " + reader.Where() + ": its trailer is damaged or missing");
      } else {
        console.Damage(in.name() + " is truncated " + reader.Where() + ": its trailer is missing");
      }
      return;
    }
    if (r == Read::kBad) {
      if (state != State::kSkipping) skippedFrom = in.offset();
      if (state == State::kInGroup) {
        breakGroup("a record of it is damaged (checksum mismatch " + reader.Where() + ")");
      } else if (state == State::kBetween) {
        console.Damage("damaged data in " + in.name() + " " + reader.Where() + "; skipped");
      }
      state = State::kSkipping;
      reader.Resync();
      continue;
    }
    if (state == State::kInGroup && (f.type == format::kGroupBegin || f.type == format::kTrailer ||
                                     f.type == format::kHeader)) {
      breakGroup("its end record is missing");
      state = State::kSkipping;
    }
    if (state == State::kInGroup) {
      if (f.type == format::kGroupEnd) {
        format::GroupEnd end;
        format::GroupEnd::Decode(f.body(), f.length, &end);
        if (!batch.empty()) pool.Records(std::move(batch));
        batch.clear();
        out->ends[end.group] = end;
        pool.End(end);
        state = State::kBetween;
      } else {
        if (batch.empty()) batch.reserve(kBatch + kLargestFrame);
        batch.insert(batch.end(), f.raw, f.raw + f.rawLength);
        if (batch.size() >= kBatch) {
          pool.Records(std::move(batch));
          batch.clear();
        }
      }
      reader.Consume(f.rawLength);
      continue;
    }
    if (f.type == format::kGroupBegin) {
      format::GroupBegin begin;
      if (!format::GroupBegin::Decode(f.body(), f.length, &begin)) {
        console.Damage("a group record " + reader.Where() + " is malformed; its group is skipped");
        state = State::kSkipping;
        reader.Consume(f.rawLength);
        continue;
      }
      if (begin.group != expected) {
        console.Damage("group " + std::to_string(begin.group) + " stands where group " +
                       std::to_string(expected) + " belongs: groups were moved, repeated or removed");
      }
      expected = begin.group + 1;
      pool.Begin(begin);
      state = State::kInGroup;
      reader.Consume(f.rawLength);
      continue;
    }
    if (f.type == format::kTrailer) {
      format::Trailer::Decode(f.body(), f.length, &out->trailer);
      out->trailerFound = true;
      reader.Consume(f.rawLength);
      if (in.Fill(1) != 0) console.Damage("unexpected data after the end of the archive " + reader.Where());
      return;
    }
    if (state != State::kSkipping) {
      console.Damage("a stray record " + reader.Where() + " was skipped");
      state = State::kSkipping;
    }
    reader.Consume(f.rawLength);
  }
}

// An intact index: walked whole once when opened, so that a damaged one is
// refused before anything acts on it, then item by item as often as
// needed. It holds its groups and what was left out, never its items.
class StoredIndex {
 public:
  // False when the index is malformed (or its bytes cannot be read).
  bool Open(std::shared_ptr<ByteSpool> bytes, format::IndexForm form) {
    if (!bytes) return false;
    source_.reset(new SpoolSource(std::move(bytes)));
    form_ = form;
    bool first = true;
    std::pair<uint64_t, uint64_t> last;
    return format::WalkIndex(*source_, &head_, [&](const format::IndexItem& i, uint64_t) {
      const std::pair<uint64_t, uint64_t> key(i.item.entry.index, i.item.offset);
      if (!first && key < last) inWalkOrder_ = false;
      first = false;
      last = key;
      plainOfGroup_[i.group] += i.item.length;
    }, form_);
  }

  // Every item in the order it stands. False, with a message, when its
  // bytes cannot be read back.
  bool ForEach(Console& console, const std::function<void(const format::IndexItem&)>& each) {
    format::IndexWalk walk(*source_, form_);
    std::vector<format::IndexGroup> groups;
    uint64_t count = 0;
    format::IndexItem item;
    if (walk.Head(&groups, &count)) {
      while (walk.Next(&item)) each(item);
    }
    return Walked(walk, console);
  }

  // The first item of every entry (offset 0) in walk order: by entry,
  // the index's order among equals. When the index has them in another
  // order (runs ordered by name, a large file's parts ahead of the run
  // around them), they are put in order on the side (EntryOrder).
  bool ForEachEntryInWalkOrder(Console& console, const std::function<void(const format::IndexItem&)>& each) {
    if (inWalkOrder_) {
      return ForEach(console, [&](const format::IndexItem& i) {
        if (i.item.offset == 0) each(i);
      });
    }
    EntryOrder order(kIndexInMemory);
    if (!ForEach(console, [&](const format::IndexItem& i) {
          if (i.item.offset == 0) order.Add(i.group, i.at, i.item);
        })) {
      return false;
    }
    std::string failure;
    if (order.ForEach(each, &failure)) return true;
    console.Error("the entries cannot be put in walk order" + (failure.empty() ? std::string() : ": " + failure));
    return false;
  }

  const std::vector<format::IndexGroup>& groups() const { return head_.groups; }
  const std::vector<std::pair<std::string, std::string>>& leftOut() const { return head_.leftOut; }
  // Content bytes of each group's items.
  const std::map<uint64_t, uint64_t>& plainOfGroup() const { return plainOfGroup_; }

 private:
  bool Walked(const format::IndexWalk& walk, Console& console) {
    if (!walk.failed()) return true;
    console.Error("the archive's index cannot be read back" +
                  (source_->failure().empty() ? std::string() : ": " + source_->failure()));
    return false;
  }

  std::unique_ptr<SpoolSource> source_;
  format::IndexForm form_;
  format::Index head_;  // its groups and what was left out
  bool inWalkOrder_ = true;
  std::map<uint64_t, uint64_t> plainOfGroup_;
};

// What packing could not take, of the names taken, for TellNotWhole.
void KeepLeftOut(const std::vector<std::pair<std::string, std::string>>& leftOut, Restore& restore) {
  for (const auto& l : leftOut) {
    if (restore.selection == nullptr || restore.selection->Taken(l.first)) restore.leftOut.push_back(l);
  }
}

// The entries packing could not read whole, by name: why, as the index
// has it, else as their items tell.
std::map<std::string, std::string> NotWholeWhy(const Restore& restore) {
  std::map<std::string, std::string> why;
  for (const auto& n : restore.notWhole) {
    why[n.first] = n.second.mark == format::ItemMark::kUnread
                       ? "it could not be read when packing"
                       : "it shrank to " + std::to_string(n.second.end) + " bytes while being packed";
  }
  for (const auto& l : restore.leftOut) why[l.first] = l.second;
  return why;
}

// What packing could not take, or took in part, in one warning: the
// archive holds it as written, so it is neither damage nor an error of
// this command (packing said so with its own status). restoring: unpack,
// which says what became of each.
void TellNotWhole(const Restore& restore, bool restoring, Console& console) {
  const std::map<std::string, std::string> why = NotWholeWhy(restore);
  if (why.empty()) return;
  // In the order the index lists them, then those the index does not.
  std::vector<std::string> names;
  std::set<std::string> named;
  for (const auto& l : restore.leftOut) {
    if (named.insert(l.first).second) names.push_back(l.first);
  }
  for (const auto& n : restore.notWhole) {
    if (named.insert(n.first).second) names.push_back(n.first);
  }
  constexpr size_t kNamed = 10;
  std::string text = std::to_string(names.size()) + (names.size() == 1 ? " entry was" : " entries were") +
                     " not packed whole: ";
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) {
    const std::string& name = names[i];
    text += (i == 0 ? "" : ", ") + Quoted(name.empty() ? "." : name) + " (" + why.at(name);
    auto item = restore.notWhole.find(name);
    if (restoring && item != restore.notWhole.end()) {
      text += item->second.mark == format::ItemMark::kUnread
                  ? "; not restored"
                  : "; restored as read";
    }
    text += ")";
  }
  if (names.size() > kNamed) text += ", and " + std::to_string(names.size() - kNamed) + " more";
  console.Warning(text);
}

// Checks the index against what the scan found; names every item the
// index holds that was neither restored nor named already. False when the
// index is not there or not intact.
bool CheckIndex(const std::vector<GroupPool::Result>& results, const ScanResult& scan,
                const std::vector<unsigned char>& headerBody, const unsigned char* macKey, Restore& restore,
                Console& console) {
  const GroupPool::Result* indexGroup = nullptr;
  std::set<uint64_t> damagedGroups;
  uint64_t dataGroups = 0;
  bool unkept = false;
  for (const GroupPool::Result& r : results) {
    if (r.begin.kind == format::kIndex) {
      if (r.damage.empty()) indexGroup = &r;
      unkept = unkept || r.unkept;
      continue;
    }
    ++dataGroups;
    if (!r.damage.empty()) damagedGroups.insert(r.begin.group);
  }
  bool ok = indexGroup != nullptr && scan.trailerFound;
  if (ok && scan.ends.count(indexGroup->begin.group) == 0) ok = false;
  StoredIndex index;
  if (ok) {
    auto end = scan.ends.find(indexGroup->begin.group);
    ok = scan.trailer.indexGroup == indexGroup->begin.group &&
         SameDigest(scan.trailer.ArchiveDigest(macKey, headerBody, end->second.digest), scan.trailer.digest) &&
         index.Open(indexGroup->index, format::IndexForm::Of(restore.header->flags));
  }
  if (!ok) {
    if (indexGroup != nullptr || !unkept) {
      console.Damage(restore.macKey != nullptr
                         ? "the archive's index is damaged, missing or does not authenticate"
                         : "the archive's index is damaged or missing");
    }
    for (uint64_t g : damagedGroups) {
      console.Damage("damaged group " + std::to_string(g) +
                     ": entries of it that are not named above are lost (the index cannot name them)");
    }
    return false;
  }
  // Every group the index lists must have come, intact and with its digest.
  for (const format::IndexGroup& g : index.groups()) {
    auto end = scan.ends.find(g.group);
    if (end == scan.ends.end() || !SameDigest(end->second.digest, g.digest)) damagedGroups.insert(g.group);
  }
  if (scan.trailer.groups != index.groups().size() || dataGroups != index.groups().size()) {
    console.Damage("the archive holds " + std::to_string(dataGroups) + " groups, its index lists " +
                   std::to_string(index.groups().size()));
  }
  KeepLeftOut(index.leftOut(), restore);
  std::lock_guard<std::mutex> lock(restore.mutex);
  index.ForEach(console, [&](const format::IndexItem& i) {
    if (!restore.seen.Insert(i.item.entry.index, i.item.offset)) return;
    console.Damage("damaged entry " + Quoted(i.item.entry.path) + ": lost with its group " +
                   std::to_string(i.group));
    auto large = restore.large.find(i.item.entry.index);
    if (large != restore.large.end()) large->second.failed = true;
  });
  return true;
}

// Reads only the groups of the index that hold entries asked for (and the
// files their hard links name), each where the index says it stands.
void ScanIndexed(ArchiveInput& in, StoredIndex& index, Restore& restore, GroupPool& pool,
                 Console& console, ScanResult* out, std::set<uint64_t>* wanted) {
  std::set<std::string> targets;
  if (!index.ForEach(console, [&](const format::IndexItem& i) {
        if (!restore.Taken(i.item.entry)) return;
        wanted->insert(i.group);
        if (i.item.entry.type == EntryType::kHardLink) targets.insert(i.item.entry.target);
      })) {
    return;
  }
  if (!targets.empty() && !index.ForEach(console, [&](const format::IndexItem& i) {
        if (targets.count(i.item.entry.path) != 0) wanted->insert(i.group);
      })) {
    return;
  }
  // Before any worker runs: they read it.
  restore.linkTargets = std::move(targets);
  for (const format::IndexGroup& g : index.groups()) {
    if (Interrupted()) return;
    if (wanted->count(g.group) == 0) continue;
    std::vector<unsigned char> records;
    if (g.bytes > (uint64_t(1) << 30) || !in.ReadAt(g.offset, size_t(g.bytes), &records)) {
      console.Damage("group " + std::to_string(g.group) + " cannot be read where the index says it stands");
      continue;
    }
    console.AddProgress(records.size());
    Frame f;
    size_t at = 0;
    format::GroupBegin begin;
    if (!GoodFrame(records.data(), records.size(), &f) || f.type != format::kGroupBegin ||
        !format::GroupBegin::Decode(f.body(), f.length, &begin) || begin.group != g.group) {
      console.Damage("group " + std::to_string(g.group) + " is not where the index says it stands");
      continue;
    }
    at += f.rawLength;
    pool.Begin(begin);
    std::vector<unsigned char> batch;
    bool ended = false;
    while (at < records.size()) {
      if (!GoodFrame(records.data() + at, records.size() - at, &f)) break;
      if (f.type == format::kGroupEnd) {
        format::GroupEnd end;
        ended = format::GroupEnd::Decode(f.body(), f.length, &end) && at + f.rawLength == records.size();
        if (!ended) break;
        if (!batch.empty()) pool.Records(std::move(batch));
        out->ends[end.group] = end;
        pool.End(end);
        break;
      }
      if (f.type != format::kPackedHeader && f.type != format::kPackedData) break;
      batch.insert(batch.end(), f.raw, f.raw + f.rawLength);
      at += f.rawLength;
    }
    if (!ended) {
      if (!batch.empty()) pool.Records(std::move(batch));
      pool.Broken("a record of it is damaged");
    }
  }
}

// What a read of some groups can check: each came whole and as the index
// has it, and every entry asked for in them was restored or named.
void CheckIndexed(StoredIndex& index, const ScanResult& scan, const std::set<uint64_t>& wanted,
                  Restore& restore, Console& console) {
  std::set<uint64_t> damaged;
  for (const format::IndexGroup& g : index.groups()) {
    if (wanted.count(g.group) == 0) continue;
    auto end = scan.ends.find(g.group);
    if (end == scan.ends.end() || !SameDigest(end->second.digest, g.digest)) damaged.insert(g.group);
  }
  for (uint64_t g : damaged) console.Damage("group " + std::to_string(g) + " is damaged or is not the one the index names");
  KeepLeftOut(index.leftOut(), restore);
  std::lock_guard<std::mutex> lock(restore.mutex);
  index.ForEach(console, [&](const format::IndexItem& i) {
    if (wanted.count(i.group) == 0 || !restore.Taken(i.item.entry)) return;
    if (!restore.seen.Insert(i.item.entry.index, i.item.offset)) return;
    console.Damage("damaged entry " + Quoted(i.item.entry.path) + ": lost with its group " + std::to_string(i.group));
    auto large = restore.large.find(i.item.entry.index);
    if (large != restore.large.end()) large->second.failed = true;
  });
}

bool ListFromIndex(ArchiveInput& input, const std::vector<unsigned char>& headerBody, Restore& restore,
                   StoredIndex* index, std::string* unkept);

int OpenKeys(const format::Header& header, const ArchiveKeyOpener& openKey, Console& console,
             SecretBytes* key, SecretBytes* macKey, unsigned char libKey[32]) {
  if (int rc = openKey(header.AsArchiveHeader(), key, macKey)) return rc;
  if (header.stretched()) {
    // Typed when packed: every key comes from the stretched text.
    std::string error;
    SecretBytes stretched;
    if (!StretchTypedKey(*key, header.macSalt, header.stretchLog2N, &stretched, &error) ||
        !DeriveMacKeyHashed(stretched, header.macSalt, header.macKdf, macKey, &error)) {
      console.Error(error);
      return kExitError;
    }
    *key = std::move(stretched);
  }
  const std::vector<unsigned char> covered = header.EncodeCovered();
  Hasher check(macKey->data(), format::kKeyCheckLabel);
  check.Update(covered.data(), covered.size());
  if (!SameDigest(check.Finish(), header.keyCheck)) {
    // The header passed its own check (in one copy or the other): the key
    // is what differs.
    console.Error(WrongKeyMessage(console));
    return kExitError;
  }
  // One derivation of the library's key, before any piece; every worker's
  // ring gets it, pinned to the header's salt and cost.
  if (!LibraryKey(*key, ParamsOf(header), libKey)) {
    console.Error("the key for the archive's pieces cannot be derived");
    return kExitError;
  }
  return 0;
}

// The keys an archive needs: those of an encrypted one, or none, when the
// user gave no key or allowed an unencrypted archive.
int OpenArchiveKeys(const format::Header& header, const KeySource& given, bool allowUnencrypted,
                    const ArchiveKeyOpener& openKey, Console& console, SecretBytes* key, SecretBytes* macKey,
                    unsigned char libKey[32]) {
  if (header.encrypted()) return OpenKeys(header, openKey, console, key, macKey, libKey);
  return RefuseUnencrypted(given, allowUnencrypted, console);
}

// For the tests and benchmarks: what was read of the archive, and what
// went to the tool's scratch files and came back.
void ReportRead(const ArchiveInput& input) {
  std::fprintf(stderr, "qcpack: read %llu of %llu bytes\n", static_cast<unsigned long long>(input.bytesRead()),
               static_cast<unsigned long long>(input.size()));
  const ByteSpool::FileCounts c = ByteSpool::Counts();
  std::fprintf(stderr, "qcpack: scratch files: %llu bytes written, %llu bytes read in %llu reads\n",
               static_cast<unsigned long long>(c.written), static_cast<unsigned long long>(c.read),
               static_cast<unsigned long long>(c.reads));
}

}  // namespace

bool IsFormat2(ArchiveInput& input) {
  const size_t n = sizeof format::kMagic;
  return input.Fill(n) >= n && std::memcmp(input.data(), format::kMagic, n) == 0;
}

int UnpackArchive2(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
                   Console& console) {
  Reader reader(input, console);
  format::Header header;
  std::vector<unsigned char> headerBody;
  if (int rc = reader.ReadHeaders(&header, &headerBody)) return rc;
  SecretBytes key;
  SecretBytes macKey;
  unsigned char libKey[32] = {};
  if (int rc = OpenArchiveKeys(header, options.key, options.allowUnencrypted, openKey, console, &key, &macKey,
                               libKey)) {
    return rc;
  }
  std::unique_ptr<Extractor> extractor;
  if (!options.verifyOnly && !options.toStdout) {
    UniqueFd root;
    std::string error;
    if (!OpenRestoreRoot(options.directory, &root, &error)) {
      console.Error(error);
      return kExitError;
    }
    extractor.reset(new Extractor(std::move(root), options.force, options.keepModes));
    extractor->SetSkipExisting(options.skipOld);
    extractor->SetOwners(options.sameOwner < 0 ? geteuid() == 0 : options.sameOwner == 1, options.numericOwner);
    extractor->SetAttributes(options.xattrs, options.acls);
  }
  Restore restore;
  restore.header = &header;
  restore.macKey = header.encrypted() ? macKey.data() : nullptr;
  restore.libKey = header.encrypted() ? libKey : nullptr;
  restore.extractor = extractor.get();
  restore.verbose = options.verbose;
  restore.selection = options.selection.Everything() ? nullptr : &options.selection;
  restore.toStdout = options.toStdout;
  // Names asked for in an archive with an intact index: only their groups are read.
  StoredIndex index;
  input.SetReadAhead(4096);
  std::string unkept;  // the scan meets the same and says it
  const bool partial = input.seekable() && options.selection.HasNames() &&
                       ListFromIndex(input, headerBody, restore, &index, &unkept);
  input.SetReadAhead(size_t(1) << 20);
  console.StartProgress(options.verifyOnly ? "verifying" : "unpacking", input.size());
  ScanResult scan;
  std::vector<GroupPool::Result> results;
  std::set<uint64_t> wanted;
  {
    GroupPool pool(restore, options.jobs, console);
    if (partial) {
      ScanIndexed(input, index, restore, pool, console, &scan, &wanted);
    } else {
      Scan(reader, input, pool, console, &scan);
    }
    pool.Close();
    results = std::move(pool.results());
  }
  QCSecureWipe(libKey, sizeof libKey);
  console.StopProgress();
  if (Interrupted()) return kExitInterrupted;
  if (partial) {
    CheckIndexed(index, scan, wanted, restore, console);
  } else {
    CheckIndex(results, scan, headerBody, restore.macKey, restore, console);
  }
  // Large files some part of which never came or failed: their temporaries go.
  for (auto& l : restore.large) {
    if (l.second.parts.count(UINT64_MAX) != 0) continue;
    l.second.file.reset();
    std::lock_guard<std::mutex> lock(restore.mutex);
    if (!l.second.failed) {
      console.Damage("damaged entry " + Quoted(l.second.entry.path) + ": incomplete, " +
                     std::to_string(l.second.parts.size()) + " of its parts restored");
    }
  }
  if (extractor) extractor->Finish(console);
  TellNotWhole(restore, !options.verifyOnly, console);
  ReportUnmatched(options.selection, console);
  if (std::getenv("QCPACK_REPORT_READ") != nullptr) ReportRead(input);
  // The archive's size is what the entries came from only when all were taken.
  const uint64_t archive = input.size() != 0 ? input.size() : input.offset();
  console.Summary(restore.entriesDone, restore.bytesDone, options.selection.Everything() ? archive : 0);
  return console.ExitCode();
}

namespace {

// The index alone: header, trailer and index group, read where they stand,
// the group's records a portion at a time.
// unkept: why the index's bytes had nowhere to be kept, when that stopped it.
bool ListFromIndex(ArchiveInput& input, const std::vector<unsigned char>& headerBody, Restore& restore,
                   StoredIndex* index, std::string* unkept) {
  if (!input.seekable() || input.size() < format::kTrailerRecord) return false;
  std::vector<unsigned char> tail;
  if (!input.ReadAt(input.size() - format::kTrailerRecord, format::kTrailerRecord, &tail)) return false;
  Frame f;
  format::Trailer trailer;
  if (tail[0] != format::kTrailer || !GoodFrame(tail.data(), tail.size(), &f) ||
      !format::Trailer::Decode(f.body(), f.length, &trailer)) {
    return false;
  }
  if (trailer.indexBytes > kLargestIndex * 2 || trailer.indexOffset > input.size() ||
      trailer.indexBytes > input.size() - trailer.indexOffset) {
    return false;
  }
  // window: the group's bytes from `readTo - window.size()`; `at`: the next record in it.
  const uint64_t groupEnd = trailer.indexOffset + trailer.indexBytes;
  uint64_t readTo = trailer.indexOffset;
  std::vector<unsigned char> window;
  size_t at = 0;
  auto nextFrame = [&](Frame* frame) {
    auto have = [&](size_t need) {
      if (window.size() - at >= need) return true;
      window.erase(window.begin(), window.begin() + std::ptrdiff_t(at));
      at = 0;
      const uint64_t left = groupEnd - readTo;
      const size_t want = size_t(std::min<uint64_t>(left, std::max(need - window.size(), kBatch)));
      std::vector<unsigned char> more;
      if (want == 0 || !input.ReadAt(readTo, want, &more)) return false;
      readTo += want;
      window.insert(window.end(), more.begin(), more.end());
      return window.size() >= need;
    };
    if (!have(format1::kFrameHead)) return false;
    const uint32_t length = Load32(window.data() + at + 1);
    if (length > format1::kMaxDataRecord || !have(format1::kFrameOverhead + length)) return false;
    return GoodFrame(window.data() + at, window.size() - at, frame);
  };
  // Its records: 'G', then 'h' and 'd', then 'g'.
  if (!nextFrame(&f) || f.type != format::kGroupBegin) return false;
  format::GroupBegin begin;
  if (!format::GroupBegin::Decode(f.body(), f.length, &begin) || begin.kind != format::kIndex ||
      begin.group != trailer.indexGroup) {
    return false;
  }
  at += f.rawLength;
  GroupReader reader(restore);
  reader.Begin(begin);
  std::vector<unsigned char> packed;
  format::GroupEnd end;
  bool ended = false;
  while (readTo < groupEnd || at < window.size()) {
    if (!nextFrame(&f)) return false;
    if (f.type == format::kGroupEnd) {
      ended = format::GroupEnd::Decode(f.body(), f.length, &end) && readTo == groupEnd &&
              at + f.rawLength == window.size();
      break;
    }
    if (f.type != format::kPackedHeader && f.type != format::kPackedData) return false;
    packed.insert(packed.end(), f.raw, f.raw + f.rawLength);
    at += f.rawLength;
    if (packed.size() >= kBatch) {
      reader.Feed(packed);
      packed.clear();
    }
  }
  if (!ended) return false;
  reader.Feed(packed);
  if (!reader.End(&end, std::string()).empty()) {
    *unkept = reader.unkept();
    return false;
  }
  if (!SameDigest(trailer.ArchiveDigest(restore.macKey, headerBody, end.digest), trailer.digest)) return false;
  return index->Open(std::move(reader.index()), format::IndexForm::Of(restore.header->flags));
}

}  // namespace

int ListArchive2(ArchiveInput& input, const ListOptions& options, const ArchiveKeyOpener& openKey,
                 Console& console) {
  Reader reader(input, console);
  format::Header header;
  std::vector<unsigned char> headerBody;
  if (int rc = reader.ReadHeaders(&header, &headerBody)) return rc;
  SecretBytes key;
  SecretBytes macKey;
  unsigned char libKey[32] = {};
  if (int rc = OpenArchiveKeys(header, options.key, options.allowUnencrypted, openKey, console, &key, &macKey,
                               libKey)) {
    return rc;
  }
  Restore restore;
  restore.header = &header;
  restore.macKey = header.encrypted() ? macKey.data() : nullptr;
  restore.libKey = header.encrypted() ? libKey : nullptr;
  restore.selection = options.selection.Everything() ? nullptr : &options.selection;
  StoredIndex index;
  std::string unkept;
  const bool fromIndex = ListFromIndex(input, headerBody, restore, &index, &unkept);
  if (!unkept.empty()) {
    // The index is there but this machine cannot hold it: no scan would do better.
    QCSecureWipe(libKey, sizeof libKey);
    console.Error(unkept);
    return kExitError;
  }
  if (!fromIndex) {
    // A pipe is read through; a file whose index does not open is damaged.
    const bool seekable = input.seekable();
    if (seekable) console.Damage("the archive's index cannot be read; listing by a scan of the whole archive");
    input.SetReadAhead(size_t(1) << 20);
    restore.collect = true;
    restore.collected.reset(new EntryOrder(kIndexInMemory));
    ScanResult scan;
    std::vector<GroupPool::Result> results;
    {
      GroupPool pool(restore, 1, console);
      Scan(reader, input, pool, console, &scan);
      pool.Close();
      results = std::move(pool.results());
    }
    if (!seekable) CheckIndex(results, scan, headerBody, restore.macKey, restore, console);
  } else {
    KeepLeftOut(index.leftOut(), restore);
  }
  QCSecureWipe(libKey, sizeof libKey);
  if (Interrupted()) return kExitInterrupted;
  // Entries whose bytes are not all the file's are marked.
  const std::map<std::string, std::string> notWhole = NotWholeWhy(restore);
  if (options.verbose && !options.json) {
    char line[160];
    std::snprintf(line, sizeof line, "%-10s  %-19s  %12s %12s  %-6s  %-17s  %s", "mode", "modified", "size",
                  "packed", "method", "cipher", "name");
    console.List(line);
  }
  // Group totals, to show each entry's share of its group's packed bytes
  // (known from the index only).
  std::map<uint64_t, uint64_t> packedOfGroup;
  std::map<uint64_t, uint64_t> plainOfGroup;
  if (fromIndex) {
    for (const format::IndexGroup& g : index.groups()) packedOfGroup[g.group] = g.bytes;
    plainOfGroup = index.plainOfGroup();
  }
  uint64_t entries = 0, size = 0, packedTotal = 0;
  auto show = [&](const format::IndexItem& i) {
    const Entry& e = i.item.entry;
    if (i.item.offset != 0) return;  // a later part of a file already listed
    if (!options.selection.Taken(e.path)) return;
    auto partly = notWhole.find(e.path);
    const std::string why = partly != notWhole.end() ? partly->second : std::string();
    if (options.json) {
      console.List(EntryJson(e, why));
      return;
    }
    std::string name = ShowName(e.path);
    if (e.type == EntryType::kDirectory) name += "/";
    if (e.type == EntryType::kSymlink) name += " -> " + ShowName(e.target);
    if (e.type == EntryType::kHardLink) name += " link to " + ShowName(e.target);
    if (!why.empty()) name += " (not packed whole: " + ShowName(why) + ")";
    ++entries;
    size += e.size;
    char line[256];
    if (!options.verbose) {
      std::snprintf(line, sizeof line, "%12llu  ", static_cast<unsigned long long>(e.size));
    } else {
      std::string packed = "?";
      if (!packedOfGroup.empty()) {
        uint64_t share = 0;
        if (e.size > format::kPartBytes) {
          // Each part is a group of its own.
          for (uint64_t at = 0; at < e.size; at += format::kPartBytes) {
            share += packedOfGroup[i.group + at / format::kPartBytes];
          }
        } else {
          // A share of its run by the bytes it stores.
          const uint64_t plain = plainOfGroup[i.group];
          share = plain == 0 ? 0 : uint64_t(double(packedOfGroup[i.group]) * double(i.item.length) / double(plain));
        }
        packed = std::to_string(share);
        packedTotal += share;
      }
      const bool content = e.type == EntryType::kFile && e.size != 0;
      const char* method = !content ? "-" : header.compression != 0 ? format::MethodName(header.method) : "stored";
      const char* cipher = header.encrypted() && content ? format1::CipherName(header.cipher) : "-";
      std::snprintf(line, sizeof line, "%s  %s  %12llu %12s  %-6s  %-17s  ", ModeString(e.type, e.mode).c_str(),
                    TimeString(e.mtimeSec).c_str(), static_cast<unsigned long long>(e.size), packed.c_str(),
                    method, cipher);
    }
    console.List(line + name);
  };
  // In walk order, whatever order the groups took.
  if (fromIndex) {
    index.ForEachEntryInWalkOrder(console, show);
  } else {
    std::string failure;
    if (!restore.collected->ForEach(show, &failure)) {
      console.Error("the entries found cannot be read back" + (failure.empty() ? std::string() : ": " + failure));
    }
  }
  TellNotWhole(restore, false, console);
  ReportUnmatched(options.selection, console);
  if (options.verbose && !options.json) {
    char line[160];
    const double ratio = size == 0 ? 0 : 100.0 * double(packedTotal) / double(size);
    // The packed sizes come from the index: without it they are not known.
    if (fromIndex) {
      std::snprintf(line, sizeof line, "%llu entries, %llu bytes, packed into %llu (%.1f%%)",
                    static_cast<unsigned long long>(entries), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(packedTotal), ratio);
    } else {
      std::snprintf(line, sizeof line, "%llu entries, %llu bytes", static_cast<unsigned long long>(entries),
                    static_cast<unsigned long long>(size));
    }
    console.List(line);
  }
  if (std::getenv("QCPACK_REPORT_READ") != nullptr) ReportRead(input);
  return console.ExitCode();
}

}  // namespace qcpack_cli
