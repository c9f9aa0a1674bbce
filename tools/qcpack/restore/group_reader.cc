#include "tools/qcpack/restore/group_reader.h"

#include <algorithm>
#include <mutex>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/format/content_digest.h"
#include "tools/qcpack/pack/same_content.h"
#include "tools/qcpack/restore/record_replay.h"

namespace qcpack_cli {

GroupReader::GroupReader(Restore& r, ByteBudget* budget) : r_(r), budget_(budget) {
  InitQCStreamUnpacker();
  if (r_.libKey != nullptr) {
    const QCKeyParameters params = format::LibraryKeyParameters(*r_.header);
    ring_.PinKeyParameters(params);
    ring_.AddDerivedKey(params, r_.libKey);
  }
  UseKeyRing(r_.ring != nullptr ? r_.ring : &ring_);
}

void GroupReader::Begin(const format::GroupBegin& begin, uint64_t unit, const ListedItems* listed) {
  begin_ = begin;
  listed_ = listed;
  nextListed_ = 0;
  position_ = 0;
  itemStart_ = 0;
  unlisted_ = false;
  stopped_ = false;
  neededEnd_ = UINT64_MAX;
  if (r_.prefixOnly && listed_ != nullptr && begin.kind == format::kRun) neededEnd_ = NeededEnd();
  held_.clear();
  placer_.Begin(begin, unit);
  if (listed != nullptr) placer_.PublishListed(*listed);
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
  // The index's bytes held in memory, in room taken once (touched only as
  // they come): not copied at every doubling.
  if (index_) index_->tail().reserve(size_t(std::min<uint64_t>(begin.streamLength, kIndexInMemory)) + (256u << 10));
  unkept_.clear();
  broken_.clear();
  lines_.clear();
  started_ = false;
  if (begin.kind != format::kIndex && begin.items > kMostItems) broken_ = "it claims more entries than a group holds";
}

void GroupReader::Feed(std::vector<unsigned char>& records) {
  const auto onHeader = [this](const QC_STREAM& header) {
    checkPiece_ = (header.mediaAttributes & MEDIA_ENCRYPTED) != 0 && header.streamId != QC_STREAM_ID_CSUM;
  };
  const auto onPiece = [this](const unsigned char* body, uint32_t length) {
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
  };
  if (neededEnd_ == UINT64_MAX) {
    ReplayRecords(*this, records, onHeader, onPiece);
  } else {
    ReplayRecords(*this, records, onHeader, onPiece, [this] { return stopped_; });
  }
}

uint64_t GroupReader::NeededEnd() const {
  uint64_t end = 0;
  format::Item item;
  for (const ListedItem& l : *listed_) {
    if (!DecodeListed(l, &item)) return UINT64_MAX;  // the group is read whole, and says what is wrong
    if (r_.Taken(item.entry)) end = l.at + l.header.size() + item.length + format::ItemDigestSize(r_.header->flags);
  }
  return end;
}

std::string GroupReader::End(const format::GroupEnd* end, const std::string& broken) {
  if (stopped_ && broken.empty()) {
    // Every item taken came and was verified (each by its own digest, its
    // header as the index lists it); the rest of the stream, which no one
    // asked for, was not decoded, so the group's digest is not made.
    ResetQCStreamUnpacker();
    return std::string();
  }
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

void GroupReader::ResetAfterDamage() {
  placer_.DropPart();
  placer_.DropItem();
  InitQCStreamUnpacker();
  UseKeyRing(r_.ring != nullptr ? r_.ring : &ring_);
}

void GroupReader::UnpackedHeader(QC_STREAM* header) {
  if (header->streamId == QC_STREAM_ID_CRPT) {
    if (marker_ == 0) marker_ = MarkerOf(*header);
    return;
  }
  const uint32_t want = QCStreamIdOf(begin_.kind == format::kIndex ? "INDX" : "GRUP");
  if (header->streamId != want) stray_ = true;
}

void GroupReader::UnpackedData(unsigned char* data, unsigned long length) {
  if (marker_ != 0 || stray_ || !broken_.empty() || stopped_) return;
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
  while (length > 0 && broken_.empty() && !stopped_) {
    if (state_ == kContent && streaming_) {
      // A part goes straight into its file's temporary, which gets its
      // name only once every part has come and verified.
      const size_t k = std::min<size_t>(length, need_ - streamed_);
      itemHash_->Update(data, k);
      if (pieceHash_) pieceHash_->Update(data, k);
      KeepLast(data, k);
      placer_.WritePart(item_, streamed_, data, k);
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

void GroupReader::Step() {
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
    case kHeader:
      HeaderDone();
      return;
    case kContent:
      if (!streaming_) itemHash_->Update(content_.data(), content_.size());
      if (!streaming_ && pieceHash_) pieceHash_->Update(content_.data(), content_.size());
      buffer_.clear();
      state_ = kDigest;
      need_ = format::ItemDigestSize(r_.header->flags);
      return;
    case kDigest:
      DigestDone();
      return;
  }
}

// The item's header is whole: checked, hashed, held against the index,
// and its content awaited.
void GroupReader::HeaderDone() {
  std::string why;
  header_.insert(header_.end(), buffer_.begin(), buffer_.end());
  if (!format::DecodeGroupItem(buffer_.data(), buffer_.size(), *r_.header, begin_.kind, &item_, &why)) {
    broken_ = why.empty() ? "entry header out of range" : why;
    return;
  }
  started_ = true;
  itemHash_.reset(new Hasher(r_.macKey, format::kItemLabel));
  itemHash_->Update(groupNumber_, sizeof groupNumber_);
  itemHash_->Update(header_.data(), header_.size());
  pieceHash_.reset(HashesPiece(item_) ? new Hasher(nullptr, format::kContentPieceLabel) : nullptr);
  buffer_.clear();
  if (listed_ != nullptr || r_.holdItems) {
    const std::vector<unsigned char> encoded = format::EncodeItem(item_);
    unlisted_ = listed_ != nullptr && !Listed(encoded);
    if (r_.holdItems) held_.push_back(HoldItem(begin_.group, itemStart_, encoded));
  }
  // With -O a part is kept whole, to go out in order once verified.
  // So is one whose bytes are only stashed for the files that share them.
  streaming_ = begin_.kind == format::kPart && !r_.toStdout && !r_.Stashed(item_.entry);
  if (streaming_ && !placer_.StartPart(item_, unlisted_, &broken_)) return;
  placer_.HoldItem(item_, streaming_);
  if (item_.length == 0) {
    state_ = kDigest;
    need_ = format::ItemDigestSize(r_.header->flags);
  } else if (streaming_) {
    state_ = kContent;
    need_ = size_t(item_.length);
    streamed_ = 0;
    lastUsed_ = 0;
  } else {
    state_ = kContent;
    need_ = size_t(item_.length);
    content_.clear();
    content_.reserve(need_);
  }
}

// The item's digest is whole: the item verified (or found damaged) and
// handed on; the next item's length awaited.
void GroupReader::DigestDone() {
  // A short digest is compared as the first bytes of the full one.
  const size_t n = buffer_.size();
  Digest stored{};
  std::memcpy(stored.data(), buffer_.data(), n);
  groupHash_->Update(stored.data(), n);
  // Packing marks an item whose bytes are not all the file's (rare).
  format::ItemMark mark = format::ItemMark::kWhole;
  const bool good = format::FindItemMark(r_.macKey, itemHash_->Finish(), stored, n, &mark);
  ++items_;
  if (item_.length == 0) content_.clear();
  cut_ = UINT64_MAX;
  if (unlisted_) {
    unlisted_ = false;  // named when its header came; nothing of it is restored
  } else if (good && mark == format::ItemMark::kShort && !FindCut()) {
    NameDamaged(item_, "the padding of what packing read of it is malformed");
  } else if (good) {
    placer_.Commit(item_, mark, cut_, &content_);
    if (pieceHash_ && mark == format::ItemMark::kWhole) {
      const Digest piece = pieceHash_->Finish();
      std::lock_guard<std::mutex> lock(r_.mutex);
      auto held = r_.heldFiles.find(item_.entry.index);
      if (held != r_.heldFiles.end()) held->second.pieces[item_.offset] = piece;
    }
  } else {
    NameDamaged(item_, r_.macKey != nullptr ? "authentication failed" : "its content does not match its checksum");
  }
  started_ = false;
  placer_.DropItem();
  content_.clear();
  // A worker holds a part's 4 MiB only while it restores it.
  if (content_.capacity() > (256u << 10)) std::vector<unsigned char>().swap(content_);
  buffer_.clear();
  state_ = kLength;
  need_ = 2;
  if (position_ >= neededEnd_) stopped_ = true;
}

bool GroupReader::HashesPiece(const format::Item& item) const {
  if (r_.extractor != nullptr || r_.collect || (r_.header->flags & format::kFlagContentRefs) == 0 ||
      item.entry.type != EntryType::kFile || item.reference() || item.mapped || item.length == 0) {
    return false;
  }
  // From a pipe the references come after their files: every file that
  // packing may have found shared is hashed.
  return r_.indexKnown ? r_.contentTargets.count(item.entry.index) != 0
                       : item.entry.size >= SameContent::kLeastShared;
}

void GroupReader::NameDamaged(const format::Item& item, const std::string& why) {
  placer_.DropPart();
  {
    std::lock_guard<std::mutex> lock(r_.mutex);
    if (!r_.seen.Insert(item.entry.index, item.offset)) return;
    r_.Lost(item.entry);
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

void GroupReader::NameInterrupted(const format::Item& item) {
  placer_.DropPart();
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

void GroupReader::KeepLast(const unsigned char* data, size_t k) {
  const size_t keep = std::min(k, last_.size());
  const size_t stay = std::min(lastUsed_, last_.size() - keep);
  std::memmove(last_.data(), last_.data() + lastUsed_ - stay, stay);
  std::memcpy(last_.data() + stay, data + k - keep, keep);
  lastUsed_ = stay + keep;
}

bool GroupReader::FindCut() {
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

bool GroupReader::Listed(const std::vector<unsigned char>& encoded) {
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

void GroupReader::NameUnheld(uint64_t at) {
  if (listed_ == nullptr) return;
  format::Item listed;
  for (; nextListed_ < listed_->size() && (*listed_)[nextListed_].at < at; ++nextListed_) {
    if (!DecodeListed((*listed_)[nextListed_], &listed) || !NameListed(listed)) continue;
    lines_.push_back({Line::kDamage, Problem(),
                      "damaged entry " + Quoted(listed.entry.path) + ": group " + std::to_string(begin_.group) +
                          " does not hold it where the index lists it; not restored"});
  }
}

bool GroupReader::NameListed(const format::Item& listed) {
  std::lock_guard<std::mutex> lock(r_.mutex);
  if (!r_.seen.Insert(listed.entry.index, listed.offset)) return false;
  r_.Lost(listed.entry);
  auto large = r_.large.find(listed.entry.index);
  if (large != r_.large.end()) {
    large->second.failed = true;
    if (large->second.file) large->second.file->Discard();  // its room is not held until the end
    large->second.file.reset();
  }
  return true;
}

}  // namespace qcpack_cli
