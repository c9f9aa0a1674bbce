// One group's records replayed into a library unpacker, its stream taken
// apart into items, each held against its digest and the index, and what
// verifies handed on to be placed.
#ifndef QCPACK_TOOLS_RESTORE_GROUP_READER_H_
#define QCPACK_TOOLS_RESTORE_GROUP_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/read/listed_items.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

// Verified content a worker keeps while its group waits for its turn to be
// placed; past it (a group larger than packing makes) the group waits for
// every earlier one and places the rest as it comes.
constexpr size_t kMostDeferred = 16u << 20;

// Replays one group's records into a library unpacker and takes its
// stream apart into items.
// REQUIRES: the Restore outlives the reader; it owns its key ring, its
// hashes and the part file it writes into (shared with Restore::large).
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

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_GROUP_READER_H_
