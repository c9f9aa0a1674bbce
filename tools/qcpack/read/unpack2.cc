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
#include "tools/qcpack/format1/format.h"
#include "tools/qcpack/read/item_set.h"
#include "tools/qcpack/read/listed_items.h"
#include "tools/qcpack/read/recipient_archive.h"
#include "tools/qcpack/restore/placement_order.h"
#include "tools/qcpack/restore/restore_root.h"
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
// Groups that wait for a worker, at the most (beside the records' budget):
// a scan of tiny groups would otherwise queue as many as that allows.
constexpr size_t kMostWaiting = 64;
// No packer puts more items in a group: what a reader holds of a group's
// items, against the index, is bounded by it.
constexpr uint32_t kMostItems = format::kRunItems;
// Damaged groups kept for naming at the end when the index cannot name
// their entries; past it they are counted.
constexpr size_t kMostNamedGroups = 1000;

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
// What the workers share.

struct Restore {
  const format::Header* header = nullptr;
  const unsigned char* macKey = nullptr;  // null without encryption
  const unsigned char* libKey = nullptr;  // 32 bytes, with encryption
  // Packed to recipients: one ring of the identities for every worker, so
  // that each packer's file key is unwrapped once.
  QCUnpackKeyRing* ring = nullptr;
  Extractor* extractor = nullptr;         // null: verify or list
  bool verbose = false;
  bool collect = false;  // list by a scan: keep every item
  // The index was read first: its group is checked, not kept again.
  bool indexKnown = false;
  // The index comes after the groups (a pipe): each item is held, as a
  // fingerprint, to be checked against it at the end.
  bool holdItems = false;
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
      const QCKeyParameters params = format::LibraryKeyParameters(*r_.header);
      ring_.PinKeyParameters(params);
      ring_.AddDerivedKey(params, r_.libKey);
    }
    UseKeyRing(r_.ring != nullptr ? r_.ring : &ring_);
  }

  // unit: the group's place among those of the pool, for the order of
  // what is placed on disk.
  // listed: the items the index lists for the group, when it was read
  // first; each item is restored only when it is the one listed.
  void Begin(const format::GroupBegin& begin, uint64_t unit = 0, const ListedItems* listed = nullptr) {
    begin_ = begin;
    unit_ = unit;
    listed_ = listed;
    nextListed_ = 0;
    position_ = 0;
    itemStart_ = 0;
    unlisted_ = false;
    held_.clear();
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
    index_.reset(begin.kind == format::kIndex && !r_.indexKnown ? new ByteSpool(kIndexInMemory) : nullptr);
    unkept_.clear();
    broken_.clear();
    lines_.clear();
    started_ = false;
    if (begin.kind != format::kIndex && begin.items > kMostItems) broken_ = "it claims more entries than a group holds";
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
    // Whole, but without some of what the index lists for it.
    if (why.empty()) NameUnheld(UINT64_MAX);
    if (!why.empty() && foreignKey_) {
      why += " (its pieces name another key derivation than the archive header; none was made for them)";
    }
    if (!why.empty() && state_ != kLength && started_ && !unlisted_ && begin_.kind != format::kIndex) {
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
  // With Restore::holdItems: every item the group held, in order.
  std::vector<HeldItem>& held() { return held_; }

  std::vector<Line>& lines() { return lines_; }
  // The index group's plain bytes.
  std::unique_ptr<ByteSpool>& index() { return index_; }

 private:
  enum State { kLength, kHeader, kContent, kDigest };

  void ResetAfterDamage() {
    partFile_.reset();
    InitQCStreamUnpacker();
    UseKeyRing(r_.ring != nullptr ? r_.ring : &ring_);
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
      if (consumed_ > kLargestIndex) {
        broken_ = "an index larger than this reader takes";
        return;
      }
      groupHash_->Update(data, length);
      if (!index_) return;  // read before the groups: its digest is what counts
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
        position_ += k;
        data += k;
        length -= k;
        if (streamed_ == need_) Step();
        continue;
      }
      // Content goes straight to where it is written from; fields to a small buffer.
      std::vector<unsigned char>& into = state_ == kContent ? content_ : buffer_;
      const size_t k = std::min<size_t>(length, need_ - into.size());
      into.insert(into.end(), data, data + k);
      position_ += k;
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
        itemStart_ = position_ - 2;
        if (need_ < format::kItemFixed - 2) broken_ = "malformed entry header";
        if (items_ >= begin_.items) broken_ = "more entries than its group record says";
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
        if (listed_ != nullptr || r_.holdItems) {
          const std::vector<unsigned char> encoded = format::EncodeItem(item_);
          unlisted_ = listed_ != nullptr && !Listed(encoded);
          if (r_.holdItems) held_.push_back(HoldItem(begin_.group, itemStart_, encoded));
        }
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
        if (unlisted_) {
          unlisted_ = false;  // named when its header came; nothing of it is restored
        } else if (good && mark == format::ItemMark::kShort && !FindCut()) {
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

  // Whether the item under way (encoded: as EncodeItem writes it) is the
  // one the index lists where it starts. If not, says so: it is not
  // restored, nor is what the index lists there.
  bool Listed(const std::vector<unsigned char>& encoded) {
    NameUnheld(itemStart_);
    const ListedItem* want = nextListed_ < listed_->size() ? &(*listed_)[nextListed_] : nullptr;
    if (want != nullptr && want->at == itemStart_) {
      ++nextListed_;
      if (want->header == encoded) return true;
    } else {
      want = nullptr;
    }
    format::Item listed;
    const std::string group = "group " + std::to_string(begin_.group);
    if (want == nullptr || !DecodeListed(*want, &listed)) {
      lines_.push_back({Line::kDamage, Problem(),
                        group + " holds " + Quoted(item_.entry.path) + ", which the index does not list; not restored"});
      return false;
    }
    if (!NameListed(listed)) return false;
    const std::string differ = Differences(item_, itemStart_, listed, want->at);
    lines_.push_back({Line::kDamage, Problem(),
                      "damaged entry " + Quoted(listed.entry.path) + ": " + group +
                          (item_.entry.path == listed.entry.path ? " holds it otherwise than the index lists it"
                                                                 : " holds " + Quoted(item_.entry.path) + " in its place") +
                          " (" + differ + "); " +
                          (item_.entry.path == listed.entry.path ? "not restored" : "neither is restored")});
    return false;
  }

  // The items the index lists for the group before `at` that it did not
  // hold: named, once each.
  void NameUnheld(uint64_t at) {
    if (listed_ == nullptr) return;
    format::Item listed;
    for (; nextListed_ < listed_->size() && (*listed_)[nextListed_].at < at; ++nextListed_) {
      if (!DecodeListed((*listed_)[nextListed_], &listed) || !NameListed(listed)) continue;
      lines_.push_back({Line::kDamage, Problem(),
                        "damaged entry " + Quoted(listed.entry.path) + ": group " + std::to_string(begin_.group) +
                            " does not hold it where the index lists it; not restored"});
    }
  }

  // A listed item not restored: counted as named (the index's check at the
  // end says nothing more of it). False when it was named already.
  bool NameListed(const format::Item& listed) {
    std::lock_guard<std::mutex> lock(r_.mutex);
    if (!r_.seen.Insert(listed.entry.index, listed.offset)) return false;
    auto large = r_.large.find(listed.entry.index);
    if (large != r_.large.end()) {
      large->second.failed = true;
      if (large->second.file) large->second.file->Discard();  // its room is not held until the end
      large->second.file.reset();
    }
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
    if (r_.collect || !r_.Taken(e) || unlisted_) return true;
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
  const ListedItems* listed_ = nullptr;  // null: the index is not at hand
  size_t nextListed_ = 0;                // the first listed item not met yet
  uint64_t position_ = 0;                // stream bytes taken apart so far
  uint64_t itemStart_ = 0;               // where the item under way starts
  bool unlisted_ = false;                // the item under way is not what the index lists
  std::vector<HeldItem> held_;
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
    std::shared_ptr<ByteSpool> index;  // of the index group, intact and kept
    bool unkept = false;  // the index group's bytes had nowhere to be kept (said)
    bool ended = false;   // its end record came
    format::GroupEnd end;
  };
  // What is kept of the groups once each is reported: nothing of each one
  // but what the end needs, however many there are.
  struct Outcome {
    bool indexFound = false;  // an intact index group came: `index` is the last one's
    Result index;
    bool unkept = false;
    uint64_t dataGroups = 0;
    std::vector<uint64_t> damaged;  // damaged data groups, the first kMostNamedGroups
    uint64_t moreDamaged = 0;
    // With Restore::holdItems: for each data group in archive order, its
    // number (8), its count of items (4), and each item as a HeldItem.
    std::shared_ptr<ByteSpool> held;
  };

  GroupPool(Restore& restore, unsigned workers, Console& console)
      : restore_(restore),
        console_(console),
        budget_(std::min(kBudgetMost, kBudgetPerWorker * (workers == 0 ? 1 : workers))) {
    if (restore_.holdItems) outcome_.held = std::make_shared<ByteSpool>(kIndexInMemory);
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
      threads_.emplace_back([this] { Run(); });
    }
  }
  ~GroupPool() { Close(); }

  // listed: what the index lists for the group, when it was read first.
  void Begin(const format::GroupBegin& begin, std::shared_ptr<const ListedItems> listed = nullptr) {
    auto task = std::make_shared<Task>();
    task->begin = begin;
    task->listed = std::move(listed);
    if (task->listed) {
      for (const ListedItem& i : *task->listed) task->counted += sizeof i + i.header.capacity();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForRoom(lock, task->counted, true);
    inFlight_ += task->counted;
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

  // After Close: what the end needs of every group.
  Outcome& outcome() { return outcome_; }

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
    std::shared_ptr<const ListedItems> listed;
    size_t counted = 0;  // of the budget, for `listed`
    std::deque<Message> messages;
    std::condition_variable arrived;
    bool waiting = false;
  };

  // Waits while `size` more would take what is in flight past the budget
  // (or, for a new group, while too many groups wait for a worker). own:
  // what the group being read holds of it already, which cannot drain
  // before its records come.
  void WaitForRoom(std::unique_lock<std::mutex>& lock, size_t size, bool group, size_t own = 0) {
    while (((inFlight_ - own != 0 && inFlight_ - own + size > budget_) || (group && waiting_.size() >= kMostWaiting)) &&
           !Interrupted() && !closing_) {
      scannerWaiting_ = true;
      drained_.wait_for(lock, std::chrono::milliseconds(200));
      scannerWaiting_ = false;
    }
  }

  void Push(Message&& m) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!current_) return;
    // What the records take, not what they hold: a batch of a tiny group
    // costs its allocation.
    const size_t size = m.records.capacity();
    WaitForRoom(lock, size, false, current_->counted);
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
    if (scannerWaiting_) drained_.notify_one();
    return t;
  }

  // The task is over: what its listed items took of the budget is free.
  void Release(Task& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ -= task.counted;
    task.counted = 0;
    if (scannerWaiting_) drained_.notify_one();
  }

  bool NextMessage(Task& task, Message* m) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!task.messages.empty()) {
        *m = std::move(task.messages.front());
        task.messages.pop_front();
        inFlight_ -= m->records.capacity();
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
      reader.Begin(task->begin, task->sequence, task->listed.get());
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
      result.ended = ended;
      result.end = end;
      // Items verified before any damage are placed, in the group's turn.
      reader.PlaceDeferred();
      reader.EndTurn();
      if (task->begin.kind == format::kIndex && result.damage.empty()) result.index = std::move(reader.index());
      result.unkept = !reader.unkept().empty();
      Release(*task);
      Report(task->sequence, std::move(reader.lines()), std::move(result), std::move(reader.held()));
    }
  }

  struct Reported {
    std::vector<Line> lines;
    Result result;
    std::vector<HeldItem> held;
  };

  void Report(size_t sequence, std::vector<Line>&& lines, Result&& result, std::vector<HeldItem>&& held) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    pending_[sequence] = {std::move(lines), std::move(result), std::move(held)};
    for (auto it = pending_.find(next_); it != pending_.end(); it = pending_.find(next_)) {
      for (const Line& line : it->second.lines) {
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
      Keep(std::move(it->second.result), it->second.held);
      pending_.erase(it);
      ++next_;
    }
  }

  // What the end needs of a group reported.
  void Keep(Result&& r, const std::vector<HeldItem>& held) {
    Outcome& o = outcome_;
    if (r.begin.kind == format::kIndex) {
      o.unkept = o.unkept || r.unkept;
      if (r.damage.empty()) {
        o.indexFound = true;
        o.index = std::move(r);
      }
      return;
    }
    ++o.dataGroups;
    if (!r.damage.empty()) {
      if (o.damaged.size() < kMostNamedGroups) {
        o.damaged.push_back(r.begin.group);
      } else {
        ++o.moreDamaged;
      }
    }
    if (!o.held || !o.held->failure().empty()) return;  // a failure is said at the end
    std::vector<unsigned char>& out = o.held->tail();
    ByteWriter w(out);
    w.U64(r.begin.group);
    w.U32(static_cast<uint32_t>(held.size()));
    for (const HeldItem& h : held) {
      w.U64(h.at);
      w.Bytes(h.fingerprint.data(), h.fingerprint.size());
    }
    o.held->Spill();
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
  std::map<size_t, Reported> pending_;
  Outcome outcome_;
};

// ---------------------------------------------------------------------------
// The scan: every record in order, each group to the pool.

struct ScanResult {
  bool trailerFound = false;
  format::Trailer trailer;
  // Where each data group was found, in the order it was: its record as
  // the index would list it, `bytes` 0 for one that broke off (and is
  // said to be damaged).
  ByteSpool places{kIndexInMemory};
  void AddPlace(const format::GroupBegin& begin, uint64_t offset, uint64_t bytes, const Digest& digest) {
    // Once the spool has failed, nothing more is kept: the end says so.
    if (begin.kind == format::kIndex || !places.failure().empty()) return;
    format::IndexGroup g;
    g.group = begin.group;
    g.offset = offset;
    g.bytes = bytes;
    g.kind = begin.kind;
    g.items = begin.items;
    g.digest = digest;
    format::AppendIndexGroup(places.tail(), g);
    places.Spill();  // a failure is said at the end
  }
};

class StoredIndex;
// What the index lists for a group, for its worker to hold the group's
// items against; null without an index, empty (nothing is listed, so
// nothing restored) when it cannot be read back.
std::shared_ptr<const ListedItems> ListedFor(StoredIndex* index, uint64_t group, Console& console);

// index: the index, when it was read before the groups.
void Scan(Reader& reader, ArchiveInput& in, GroupPool& pool, Console& console, ScanResult* out,
          StoredIndex* index = nullptr) {
  enum class State { kBetween, kInGroup, kSkipping } state = State::kBetween;
  uint64_t skippedFrom = 0;  // where the bytes being skipped began
  std::vector<unsigned char> batch;
  uint64_t expected = 0;
  format::GroupBegin current;  // of the group being read
  uint64_t currentAt = 0;       // where its record starts
  auto breakGroup = [&](const std::string& why) {
    if (state == State::kInGroup) {
      if (!batch.empty()) pool.Records(std::move(batch));
      batch.clear();
      pool.Broken(why);
      out->AddPlace(current, currentAt, 0, Digest{});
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
        out->AddPlace(current, currentAt, in.offset() + f.rawLength - currentAt, end.digest);
        pool.End(end);
        state = State::kBetween;
      } else {
        // Grown as records come: a tiny group's batch stays small.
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
      current = begin;
      currentAt = in.offset();
      pool.Begin(begin, begin.kind == format::kIndex ? nullptr : ListedFor(index, begin.group, console));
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
// needed. It holds what was left out and where every kRestartItems-th item
// starts, never its items nor its groups: a group's record is read where
// it stands in the index's bytes.
class StoredIndex {
 public:
  // False when the index is malformed (or its bytes cannot be read), or not
  // in archive order as every packer writes it: its groups numbered as they
  // stand, the items of each group after those of the group before, each
  // after the one before in its group's stream, as many as the group's
  // record says and no more than a group holds.
  bool Open(std::shared_ptr<ByteSpool> bytes, format::IndexForm form) {
    if (!bytes) return false;
    source_.reset(new SpoolSource(std::move(bytes)));
    form_ = form;
    format::IndexWalk walk(*source_, form_);
    uint64_t itemCount = 0;
    if (!walk.HeadCounts(&groupCount_, &itemCount)) return false;
    format::IndexGroup record;
    if (groupCount_ != 0 && !Group(0, &record)) return false;
    uint64_t group = 0, inGroup = 0, lastAt = 0;
    bool first = true;
    std::pair<uint64_t, uint64_t> last;
    format::IndexItem i;
    uint64_t at = 0;
    // Every group before `upTo` ends with its own record's count of items.
    auto closeGroups = [&](uint64_t upTo) {
      for (; group < upTo; ++group, inGroup = 0) {
        if (record.group != group || inGroup != record.items) return false;
        if (group + 1 < groupCount_ && !Group(group + 1, &record)) return false;
      }
      return true;
    };
    for (uint64_t n = 0; walk.Next(&i, &at); ++n) {
      if (n % format::kRestartItems == 0) restarts_.push_back({at, n, i.group});
      const std::pair<uint64_t, uint64_t> key(i.item.entry.index, i.item.offset);
      if (!first && key < last) inWalkOrder_ = false;
      first = false;
      last = key;
      if (i.group < group || i.group >= groupCount_ || !closeGroups(i.group)) return false;
      if ((inGroup != 0 && i.at <= lastAt) || ++inGroup > kMostItems) return false;
      lastAt = i.at;
    }
    return !walk.failed() && closeGroups(groupCount_) && walk.Tail(&leftOut_);
  }

  // Every item in the order it stands. False, with a message, when its
  // bytes cannot be read back.
  bool ForEach(Console& console, const std::function<void(const format::IndexItem&)>& each) {
    format::IndexWalk walk(*source_, form_);
    uint64_t groups = 0, count = 0;
    format::IndexItem item;
    if (walk.HeadCounts(&groups, &count)) {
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

  uint64_t groupCount() const { return groupCount_; }
  // The index's record of group k (k < groupCount()), read where it stands:
  // fastest group after group. False when it cannot be read back.
  bool Group(uint64_t k, format::IndexGroup* out) {
    if (k >= groupCount_) return false;
    const uint64_t at = format::kIndexCounts + k * format::kIndexGroupSize;
    if (at < tableAt_ || at + format::kIndexGroupSize > tableAt_ + table_.size()) {
      const uint64_t end = format::kIndexCounts + groupCount_ * format::kIndexGroupSize;
      table_.resize(size_t(std::min<uint64_t>(kTableWindow, end - at)));
      tableAt_ = at;
      if (!source_->ReadAt(at, table_.data(), table_.size())) {
        table_.clear();
        return false;
      }
    }
    *out = format::DecodeIndexGroup(table_.data() + (at - tableAt_));
    return true;
  }
  // The items the index lists for `group`, in stream order: fastest group
  // after group in archive order, and never more than kRestartItems items
  // of other groups walked. False when they cannot be read back.
  bool ItemsOf(uint64_t group, ListedItems* out) {
    out->clear();
    if (group >= groupCount_ || restarts_.empty()) return true;
    // The last restart that opens with an earlier group: every item of
    // this one comes after it.
    auto r = std::lower_bound(restarts_.begin(), restarts_.end(), group,
                              [](const Restart& x, uint64_t g) { return x.group < g; });
    if (r != restarts_.begin()) --r;
    if (!cursor_) {
      cursor_.reset(new format::IndexWalk(*source_, form_));
      uint64_t groups = 0, count = 0;
      if (!cursor_->HeadCounts(&groups, &count)) return false;
      havePending_ = false;
      pendingNumber_ = UINT64_MAX;  // nothing read: any restart is ahead
    }
    const bool behind = havePending_ ? pending_.group > group : cursor_->nextNumber() > r->number;
    if (behind || pendingNumber_ == UINT64_MAX || r->number > pendingNumber_) {
      cursor_->Seek(r->at, r->number);
      havePending_ = false;
    }
    for (;;) {
      if (!havePending_) {
        pendingNumber_ = cursor_->nextNumber();
        if (!cursor_->Next(&pending_)) {
          pendingNumber_ = UINT64_MAX;
          return !cursor_->failed();
        }
        havePending_ = true;
      }
      if (pending_.group > group) return true;
      if (pending_.group == group) out->push_back({pending_.at, format::EncodeItem(pending_.item)});
      havePending_ = false;
    }
  }
  // Said once, when the index cannot be read back while the groups are.
  void SayUnreadable(Console& console) {
    if (saidUnreadable_) return;
    saidUnreadable_ = true;
    console.Error("the archive's index cannot be read back" +
                  (source_->failure().empty() ? std::string() : ": " + source_->failure()) +
                  "; the entries it lists are not restored");
  }
  const std::vector<std::pair<std::string, std::string>>& leftOut() const { return leftOut_; }

 private:
  static constexpr size_t kTableWindow = 64u << 10;
  struct Restart {
    uint64_t at;      // where the item starts among the index's bytes
    uint64_t number;  // its place among the items
    uint64_t group;
  };

  bool Walked(const format::IndexWalk& walk, Console& console) {
    if (!walk.failed()) return true;
    console.Error("the archive's index cannot be read back" +
                  (source_->failure().empty() ? std::string() : ": " + source_->failure()));
    return false;
  }

  std::unique_ptr<SpoolSource> source_;
  format::IndexForm form_;
  uint64_t groupCount_ = 0;
  std::vector<std::pair<std::string, std::string>> leftOut_;
  bool inWalkOrder_ = true;
  std::vector<Restart> restarts_;
  // The records of groups last read.
  std::vector<unsigned char> table_;
  uint64_t tableAt_ = 0;
  // ItemsOf's walk, and the item it read last and gave to no group yet.
  std::unique_ptr<format::IndexWalk> cursor_;
  format::IndexItem pending_;
  bool havePending_ = false;
  uint64_t pendingNumber_ = UINT64_MAX;
  bool saidUnreadable_ = false;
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

std::shared_ptr<const ListedItems> ListedFor(StoredIndex* index, uint64_t group, Console& console) {
  if (index == nullptr) return nullptr;
  auto listed = std::make_shared<ListedItems>();
  if (!index->ItemsOf(group, listed.get())) {
    listed->clear();
    index->SayUnreadable(console);
  }
  return listed;
}

std::string PlaceText(const format::IndexGroup& g) {
  return "byte " + std::to_string(g.offset) + ", " + std::to_string(g.bytes) + " bytes";
}

// Holds each group the scan found against the index's record of it: where
// it stands, its kind, its count of items and its digest.
void CheckPlaces(StoredIndex& index, ByteSpool& places, Console& console) {
  std::vector<bool> met(size_t(index.groupCount()), false);
  SpoolReader read(places);
  while (const unsigned char* p = read.Take(format::kIndexGroupSize)) {
    const format::IndexGroup found = format::DecodeIndexGroup(p);
    // Groups the index does not list, repeats and groups that broke off
    // are said where they are found.
    if (found.group >= met.size() || met[size_t(found.group)] || found.bytes == 0) continue;
    met[size_t(found.group)] = true;
    format::IndexGroup listed;
    if (!index.Group(found.group, &listed)) {
      index.SayUnreadable(console);
      return;
    }
    const std::string group = "group " + std::to_string(found.group);
    if (listed.offset != found.offset || listed.bytes != found.bytes) {
      console.Damage(group + " is not where the index says it stands (the index: " + PlaceText(listed) +
                     "; the archive: " + PlaceText(found) + ")");
    } else if (listed.kind != found.kind || listed.items != found.items || !SameDigest(listed.digest, found.digest)) {
      console.Damage(group + " is not the one the index lists (" +
                     (listed.kind != found.kind     ? "its kind differs"
                      : listed.items != found.items ? "its count of entries differs"
                                                    : "its digest differs") +
                     ")");
    }
  }
  if (read.failed()) console.Error("the places of the groups read cannot be read back: " + places.failure());
}

// The index came after the groups (through a pipe): each group's items, as
// they were held, against what the index lists for the group.
void CheckHeld(StoredIndex& index, ByteSpool& held, Restore& restore, Console& console) {
  const std::string restored = restore.extractor != nullptr
                                   ? " (restored as the group holds it: the index comes after the groups)"
                                   : "";
  SpoolReader read(held);
  ListedItems listed;
  std::vector<HeldItem> items;
  while (const unsigned char* p = read.Take(12)) {
    const uint64_t group = Load64(p);
    items.resize(Load32(p + 8));
    for (HeldItem& h : items) {
      const unsigned char* q = read.Take(kHeldItemSize);
      if (q == nullptr) break;
      h.at = Load64(q);
      std::memcpy(h.fingerprint.data(), q + 8, h.fingerprint.size());
    }
    if (read.failed()) break;
    if (!index.ItemsOf(group, &listed)) {
      index.SayUnreadable(console);
      return;
    }
    size_t next = 0;
    format::Item l;
    for (const HeldItem& h : items) {
      while (next < listed.size() && listed[next].at < h.at) ++next;  // not held: named as lost
      if (next < listed.size() && listed[next].at == h.at) {
        if (HoldItem(group, h.at, listed[next].header).fingerprint == h.fingerprint) {
          ++next;
          continue;
        }
        if (DecodeListed(listed[next++], &l)) {
          {
            std::lock_guard<std::mutex> lock(restore.mutex);
            restore.seen.Insert(l.entry.index, l.offset);
          }
          console.Damage("damaged entry " + Quoted(l.entry.path) + ": group " + std::to_string(group) +
                         " holds another entry in its place" + restored);
          continue;
        }
      }
      console.Damage("group " + std::to_string(group) + " holds an entry at byte " + std::to_string(h.at) +
                     " of its stream that the index does not list" + restored);
    }
  }
  if (read.failed()) console.Error("the entries of the groups read cannot be read back: " + held.failure());
}

// Checks the index against what the scan found; names every item the
// index holds that was neither restored nor named already. False when the
// index is not there or not intact.
// known: the index, when it was read before the groups.
bool CheckIndex(GroupPool::Outcome& outcome, ScanResult& scan, const std::vector<unsigned char>& headerBody,
                const unsigned char* macKey, Restore& restore, Console& console, StoredIndex* known = nullptr) {
  StoredIndex opened;
  StoredIndex* index = known;
  if (index == nullptr) {
    const GroupPool::Result& found = outcome.index;
    const bool ok = outcome.indexFound && scan.trailerFound && found.ended &&
                    scan.trailer.indexGroup == found.begin.group &&
                    SameDigest(scan.trailer.ArchiveDigest(macKey, headerBody, found.end.digest), scan.trailer.digest) &&
                    opened.Open(found.index, format::IndexForm::Of(restore.header->flags));
    if (!ok) {
      if (outcome.indexFound || !outcome.unkept) {
        console.Damage(restore.macKey != nullptr
                           ? "the archive's index is damaged, missing or does not authenticate"
                           : "the archive's index is damaged or missing");
      }
      for (uint64_t g : outcome.damaged) {
        console.Damage("damaged group " + std::to_string(g) +
                       ": entries of it that are not named above are lost (the index cannot name them)");
      }
      if (outcome.moreDamaged != 0) {
        console.Damage(std::to_string(outcome.moreDamaged) +
                       " more groups are damaged: entries of them that are not named above are lost");
      }
      return false;
    }
    index = &opened;
  }
  CheckPlaces(*index, scan.places, console);
  if (outcome.held) CheckHeld(*index, *outcome.held, restore, console);
  const uint64_t listedGroups = index->groupCount();
  if ((scan.trailerFound && scan.trailer.groups != listedGroups) || outcome.dataGroups != listedGroups) {
    console.Damage("the archive holds " + std::to_string(outcome.dataGroups) + " groups, its index lists " +
                   std::to_string(listedGroups));
  }
  KeepLeftOut(index->leftOut(), restore);
  std::lock_guard<std::mutex> lock(restore.mutex);
  index->ForEach(console, [&](const format::IndexItem& i) {
    if (!restore.seen.Insert(i.item.entry.index, i.item.offset)) return;
    console.Damage("damaged entry " + Quoted(i.item.entry.path) + ": lost with its group " +
                   std::to_string(i.group));
    auto large = restore.large.find(i.item.entry.index);
    if (large != restore.large.end()) large->second.failed = true;
  });
  return true;
}

// The records of a range of the archive, read where they stand a portion
// at a time: a group where the index or the trailer says it stands.
class RecordsAt {
 public:
  // REQUIRES: the range lies within the input.
  RecordsAt(ArchiveInput& in, uint64_t from, uint64_t bytes) : in_(in), readTo_(from), end_(from + bytes) {}

  // The next record, valid until the next call; false when what stands
  // there is not a good record within the range.
  bool Next(Frame* f) {
    if (!Have(format1::kFrameHead)) return false;
    const uint32_t length = Load32(window_.data() + at_ + 1);
    if (length > format1::kMaxDataRecord || !Have(format1::kFrameOverhead + length) ||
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

// Reads only the groups of the index that hold entries asked for (and the
// files their hard links name), each where the index says it stands.
void ScanIndexed(ArchiveInput& in, StoredIndex& index, Restore& restore, GroupPool& pool,
                 Console& console, ScanResult* out, std::vector<bool>* wanted) {
  std::set<std::string> targets;
  wanted->assign(size_t(index.groupCount()), false);
  if (!index.ForEach(console, [&](const format::IndexItem& i) {
        if (!restore.Taken(i.item.entry)) return;
        (*wanted)[size_t(i.group)] = true;
        if (i.item.entry.type == EntryType::kHardLink) targets.insert(i.item.entry.target);
      })) {
    return;
  }
  if (!targets.empty() && !index.ForEach(console, [&](const format::IndexItem& i) {
        if (targets.count(i.item.entry.path) != 0) (*wanted)[size_t(i.group)] = true;
      })) {
    return;
  }
  // Before any worker runs: they read it.
  restore.linkTargets = std::move(targets);
  for (uint64_t k = 0; k < index.groupCount(); ++k) {
    if (Interrupted()) return;
    if (!(*wanted)[size_t(k)]) continue;
    format::IndexGroup g;
    if (!index.Group(k, &g)) {
      index.SayUnreadable(console);
      return;
    }
    if (g.offset > in.size() || g.bytes > in.size() - g.offset) {
      console.Damage("group " + std::to_string(g.group) + " cannot be read where the index says it stands");
      continue;
    }
    RecordsAt records(in, g.offset, g.bytes);
    Frame f;
    format::GroupBegin begin;
    if (!records.Next(&f) || f.type != format::kGroupBegin ||
        !format::GroupBegin::Decode(f.body(), f.length, &begin) || begin.group != g.group) {
      console.Damage("group " + std::to_string(g.group) + " is not where the index says it stands");
      continue;
    }
    console.AddProgress(f.rawLength);
    pool.Begin(begin, ListedFor(&index, begin.group, console));
    std::vector<unsigned char> batch;
    bool ended = false;
    while (!records.done() && records.Next(&f)) {
      console.AddProgress(f.rawLength);
      if (f.type == format::kGroupEnd) {
        format::GroupEnd end;
        ended = format::GroupEnd::Decode(f.body(), f.length, &end) && records.done();
        if (!ended) break;
        if (!batch.empty()) pool.Records(std::move(batch));
        out->AddPlace(begin, g.offset, g.bytes, end.digest);
        pool.End(end);
        break;
      }
      if (f.type != format::kPackedHeader && f.type != format::kPackedData) break;
      batch.insert(batch.end(), f.raw, f.raw + f.rawLength);
      if (batch.size() >= kBatch) {
        pool.Records(std::move(batch));
        batch.clear();
      }
    }
    if (!ended) {
      if (!batch.empty()) pool.Records(std::move(batch));
      pool.Broken("a record of it is damaged");
      out->AddPlace(begin, g.offset, 0, Digest{});
    }
  }
}

// What a read of some groups can check: each came whole and as the index
// has it, and every entry asked for in them was restored or named.
void CheckIndexed(StoredIndex& index, ScanResult& scan, const std::vector<bool>& wanted, Restore& restore,
                  Console& console) {
  std::vector<bool> came(wanted.size(), false);
  SpoolReader read(scan.places);
  while (const unsigned char* p = read.Take(format::kIndexGroupSize)) {
    const format::IndexGroup found = format::DecodeIndexGroup(p);
    format::IndexGroup listed;
    if (found.group >= came.size() || found.bytes == 0 || !index.Group(found.group, &listed)) continue;
    came[size_t(found.group)] =
        listed.kind == found.kind && listed.items == found.items && SameDigest(listed.digest, found.digest);
  }
  for (uint64_t g = 0; g < wanted.size(); ++g) {
    if (wanted[size_t(g)] && !came[size_t(g)]) {
      console.Damage("group " + std::to_string(g) + " is damaged or is not the one the index names");
    }
  }
  KeepLeftOut(index.leftOut(), restore);
  std::lock_guard<std::mutex> lock(restore.mutex);
  index.ForEach(console, [&](const format::IndexItem& i) {
    if (!wanted[size_t(i.group)] || !restore.Taken(i.item.entry)) return;
    if (!restore.seen.Insert(i.item.entry.index, i.item.offset)) return;
    console.Damage("damaged entry " + Quoted(i.item.entry.path) + ": lost with its group " + std::to_string(i.group));
    auto large = restore.large.find(i.item.entry.index);
    if (large != restore.large.end()) large->second.failed = true;
  });
}

bool ListFromIndex(ArchiveInput& input, const std::vector<unsigned char>& headerBody, Restore& restore,
                   StoredIndex* index, std::string* unkept);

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

int UnpackArchive2(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
                   Console& console) {
  Reader reader(input, console);
  format::Header header;
  std::vector<unsigned char> headerBody;
  if (int rc = reader.ReadHeaders(&header, &headerBody)) return rc;
  SecretBytes key;
  SecretBytes macKey;
  unsigned char libKey[32] = {};
  QCUnpackKeyRing ring;
  if (int rc = OpenRecipientKeys(header, input, options.identities, options.key, options.allowUnencrypted, console,
                                 &macKey, &ring)) {
    return rc;
  }
  if (!header.recipients()) {
    if (int rc = OpenArchiveKeys(format::KeyHeaderOf(header), format::LibraryKeyParameters(header), options.key,
                                 options.allowUnencrypted, openKey, console, &key, &macKey, libKey)) {
      return rc;
    }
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
  restore.libKey = header.encrypted() && !header.recipients() ? libKey : nullptr;
  restore.ring = header.recipients() ? &ring : nullptr;
  restore.extractor = extractor.get();
  restore.verbose = options.verbose;
  restore.selection = options.selection.Everything() ? nullptr : &options.selection;
  restore.toStdout = options.toStdout;
  // In an archive file with an intact index, the index is read first:
  // each group's items are held against it before anything of them is
  // restored, and names asked for have only their groups read. From a pipe
  // the index comes last: the items are held for it, and checked at the end.
  StoredIndex index;
  input.SetReadAhead(4096);
  std::string unkept;  // the scan meets the same and says it
  const bool indexed = input.seekable() && ListFromIndex(input, headerBody, restore, &index, &unkept);
  const bool partial = indexed && options.selection.HasNames();
  restore.indexKnown = indexed;
  restore.holdItems = !indexed;
  input.SetReadAhead(size_t(1) << 20);
  console.StartProgress(options.verifyOnly ? "verifying" : "unpacking", input.size());
  ScanResult scan;
  GroupPool::Outcome outcome;
  std::vector<bool> wanted;
  {
    GroupPool pool(restore, options.jobs, console);
    if (partial) {
      ScanIndexed(input, index, restore, pool, console, &scan, &wanted);
    } else {
      Scan(reader, input, pool, console, &scan, indexed ? &index : nullptr);
    }
    pool.Close();
    outcome = std::move(pool.outcome());
  }
  QCSecureWipe(libKey, sizeof libKey);
  console.StopProgress();
  if (Interrupted()) return kExitInterrupted;
  if (partial) {
    CheckIndexed(index, scan, wanted, restore, console);
  } else {
    CheckIndex(outcome, scan, headerBody, restore.macKey, restore, console, indexed ? &index : nullptr);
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
  // Its records: 'G', then 'h' and 'd', then 'g'.
  RecordsAt records(input, trailer.indexOffset, trailer.indexBytes);
  if (!records.Next(&f) || f.type != format::kGroupBegin) return false;
  format::GroupBegin begin;
  if (!format::GroupBegin::Decode(f.body(), f.length, &begin) || begin.kind != format::kIndex ||
      begin.group != trailer.indexGroup) {
    return false;
  }
  GroupReader reader(restore);
  reader.Begin(begin);
  std::vector<unsigned char> packed;
  format::GroupEnd end;
  bool ended = false;
  while (!records.done()) {
    if (!records.Next(&f)) return false;
    if (f.type == format::kGroupEnd) {
      ended = format::GroupEnd::Decode(f.body(), f.length, &end) && records.done();
      break;
    }
    if (f.type != format::kPackedHeader && f.type != format::kPackedData) return false;
    packed.insert(packed.end(), f.raw, f.raw + f.rawLength);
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

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What list -v shows as an entry's packed bytes: a share of its run by the
// bytes it stores, or those of every part of a large file (each a group of
// its own, one after another). It comes from the groups that hold the
// entry's items, never from the size it claims.
class PackedShares {
 public:
  // False, with a message, when the index cannot be read back.
  bool Count(StoredIndex& index, Console& console) {
    plain_.assign(size_t(index.groupCount()), 0);
    parts_.assign(size_t(index.groupCount()), 0);
    uint64_t runStart = 0;
    format::IndexItem last;
    bool lastPart = false;
    bool read = true;
    format::IndexGroup g;
    const bool walked = index.ForEach(console, [&](const format::IndexItem& i) {
      if (!index.Group(i.group, &g)) {
        read = false;
        return;
      }
      if (g.kind != format::kPart) {
        plain_[size_t(i.group)] = SaturatingAdd(plain_[size_t(i.group)], i.item.length);
        lastPart = false;
        return;
      }
      // A part goes with the run of parts of its file before it, when it
      // is the next part in the next group.
      const bool next = lastPart && last.group + 1 == i.group && last.item.entry.index == i.item.entry.index &&
                        last.item.offset + format::kPartBytes == i.item.offset;
      if (!next) runStart = i.group;
      parts_[size_t(runStart)] = SaturatingAdd(parts_[size_t(runStart)], g.bytes);
      last = i;
      lastPart = true;
    });
    if (walked && !read) index.SayUnreadable(console);
    return walked && read;
  }
  // The share of the entry whose first item is `i`.
  uint64_t Of(const format::IndexItem& i, StoredIndex& index) {
    format::IndexGroup g;
    if (!index.Group(i.group, &g)) return 0;
    if (g.kind == format::kPart) return parts_[size_t(i.group)];
    const uint64_t plain = plain_[size_t(i.group)];
    return plain == 0 ? 0 : uint64_t(double(g.bytes) * double(i.item.length) / double(plain));
  }

 private:
  std::vector<uint64_t> plain_;  // of a run: the content bytes of its items
  std::vector<uint64_t> parts_;  // of the first part of a file: the packed bytes of all its parts
};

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
  QCUnpackKeyRing ring;
  if (int rc = OpenRecipientKeys(header, input, options.identities, options.key, options.allowUnencrypted, console,
                                 &macKey, &ring)) {
    return rc;
  }
  if (!header.recipients()) {
    if (int rc = OpenArchiveKeys(format::KeyHeaderOf(header), format::LibraryKeyParameters(header), options.key,
                                 options.allowUnencrypted, openKey, console, &key, &macKey, libKey)) {
      return rc;
    }
  }
  Restore restore;
  restore.header = &header;
  restore.macKey = header.encrypted() ? macKey.data() : nullptr;
  restore.libKey = header.encrypted() && !header.recipients() ? libKey : nullptr;
  restore.ring = header.recipients() ? &ring : nullptr;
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
    GroupPool::Outcome outcome;
    restore.holdItems = !seekable;
    {
      GroupPool pool(restore, 1, console);
      Scan(reader, input, pool, console, &scan);
      pool.Close();
      outcome = std::move(pool.outcome());
    }
    if (!seekable) CheckIndex(outcome, scan, headerBody, restore.macKey, restore, console);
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
  // Each entry's share of the packed bytes (known from the index only).
  PackedShares shares;
  const bool shown = fromIndex && options.verbose && !options.json && shares.Count(index, console);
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
    size = SaturatingAdd(size, e.size);
    char line[256];
    if (!options.verbose) {
      std::snprintf(line, sizeof line, "%12llu  ", static_cast<unsigned long long>(e.size));
    } else {
      std::string packed = "?";
      if (shown) {
        const uint64_t share = shares.Of(i, index);
        packed = std::to_string(share);
        packedTotal = SaturatingAdd(packedTotal, share);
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
