/*
 * Turns one group's packed records into items and their bytes, and accepts them only when lengths,
 * counts and digests agree. Decode checks the group record against the index and replays the
 * packed frames in batches; the unpacked data comes back through UnpackedData, which cuts it into
 * entries by the states kLength, kHeader, kContent and kDigest. A reason to stop lands in broken_,
 * and Finish makes the last checks over the whole group. The fields hold one group at a time, so
 * calls on one decoder must not overlap.
 */
#include "tools/qcpack/mount/group_decoder.h"

#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/restore/record_replay.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {
namespace mount {

uint64_t MostGroupContent(const format::Header& header) {
  return header.longGroups() ? header.groupBytes() : kMostGroupContent;
}

GroupDecoder::GroupDecoder(const ArchiveReading& reading) : reading_(reading) {
  InitQCStreamUnpacker();
  UseKeyRing(reading_.ring);
}

// Starts by resetting what the last group left, so one decoder can take many groups in turn. On
// failure `out` is emptied: the entries decoded before the bad one are not handed out either.
bool GroupDecoder::Decode(const format::IndexGroup& listed, DecodedGroup* out, std::string* why) {
  *out = DecodedGroup();
  out_ = out;
  marker_ = 0;
  stray_ = false;
  broken_.clear();
  consumed_ = position_ = 0;
  items_ = 0;
  state_ = kLength;
  need_ = 2;
  buffer_.clear();
  const auto fail = [&](const std::string& reason) {
    *why = reason;
    *out = DecodedGroup();
    // A group given up midway may leave the unpacker inside a stream, which the next group must
    // not continue.
    ResetQCStreamUnpacker();
    return false;
  };
  if (listed.kind == format::kIndex || listed.items > kMostItems) return fail("it is not a group of entries");
  FramesAt frames(*reading_.file, listed.offset, listed.bytes);
  Frame f;
  if (!frames.Next(&f) || f.type != format::kGroupBegin ||
      !format::GroupBegin::Decode(f.body(), f.length, &begin_)) {
    return fail("no good group record where the index says it stands");
  }
  if (begin_.group != listed.group || begin_.kind != listed.kind || begin_.items != listed.items) {
    return fail("the group there is not the one the index names");
  }
  // Room for its content at once (a long group's is up to 128 MiB, which
  // growing would copy and hold twice over); the stream it is part of is
  // no shorter, and only what the bound allows is ever taken.
  out->bytes.reserve(size_t(std::min(begin_.streamLength, MostGroupContent(*reading_.header))));
  // The group's digest starts with its own record, so the number, kind, item count and stream
  // length checked here are covered by it too.
  const std::vector<unsigned char> body = begin_.Encode();
  groupHash_.reset(new Hasher(reading_.macKey, format::kGroupLabel));
  groupHash_->Update(body.data(), body.size());
  Store64(groupNumber_, begin_.group);
  std::vector<unsigned char> packed;
  format::GroupEnd end;
  bool ended = false;
  while (!frames.done() && broken_.empty()) {
    if (!frames.Next(&f)) break;
    if (f.type == format::kGroupEnd) {
      // The end record must also be the last thing in the range the index lists; anything after it
      // leaves the group not ended.
      ended = format::GroupEnd::Decode(f.body(), f.length, &end) && frames.done();
      break;
    }
    if (f.type != format::kPackedHeader && f.type != format::kPackedData) break;
    packed.insert(packed.end(), f.raw, f.raw + f.rawLength);
    // Replaying in batches keeps the packed bytes in memory few, and lets a broken entry end the
    // loop before the rest is read.
    if (packed.size() >= kBatch) {
      ReplayRecords(*this, packed);
      packed.clear();
    }
  }
  // What stopped the records early says why.
  if (!broken_.empty()) return fail(broken_);
  if (!ended) return fail("a record of it is damaged or missing");
  ReplayRecords(*this, packed);
  EndOfPackedData();
  const std::string reason = Finish(listed, &end);
  if (!reason.empty()) return fail(reason);
  // Entries' headers and digests made the stream longer than the content.
  if (out->bytes.capacity() - out->bytes.size() > out->bytes.size() / 4) out->bytes.shrink_to_fit();
  out_ = nullptr;
  return true;
}

std::string GroupDecoder::Finish(const format::IndexGroup& listed, const format::GroupEnd* end) {
  if (marker_ != 0) return MarkerText(marker_);
  if (stray_) return "a stream that does not belong to it";
  if (!broken_.empty()) return broken_;
  if (state_ != kLength || need_ != 2 || items_ != begin_.items) return "it ends inside an entry";
  if (consumed_ != begin_.streamLength) return "it is shorter than recorded";
  const Digest digest = groupHash_->Finish();
  // The digest must match both the group's end record and the index: an intact group that is not
  // the one listed fails on the second.
  if (end->group != begin_.group || !SameDigest(digest, end->digest) || !SameDigest(digest, listed.digest)) {
    return reading_.macKey != nullptr ? "authentication failed" : "checksum mismatch";
  }
  return std::string();
}

void GroupDecoder::UnpackedHeader(QC_STREAM* header) {
  if (header->streamId == QC_STREAM_ID_CRPT) {
    // The first marker is kept as the reason. Neither it nor a stray stream ends Decode's loop:
    // UnpackedData ignores what follows, and Finish reports them.
    if (marker_ == 0) marker_ = MarkerOf(*header);
    return;
  }
  if (header->streamId != QCStreamIdOf("GRUP")) stray_ = true;
}

void GroupDecoder::UnpackedData(unsigned char* data, unsigned long length) {
  if (marker_ != 0 || stray_ || !broken_.empty()) return;
  // consumed_ never passes streamLength, so the subtraction cannot wrap.
  if (length > begin_.streamLength - consumed_) {
    broken_ = "more data than recorded";
    return;
  }
  consumed_ += length;
  while (length > 0 && broken_.empty()) {
    if (state_ == kContent) {
      // Content goes straight to the group's bytes; fields to a small buffer.
      const size_t k = size_t(std::min<uint64_t>(length, need_ - contentHave_));
      itemHash_->Update(data, k);
      out_->bytes.insert(out_->bytes.end(), data, data + k);
      contentHave_ += k;
      position_ += k;
      data += k;
      length -= k;
      if (contentHave_ == need_) Step();
      continue;
    }
    // Data arrives cut anywhere. With 1 of the 2 length bytes buffered and 10 more arriving, 1
    // completes the length, Step runs, and the other 9 go to the header.
    const size_t k = std::min<size_t>(length, need_ - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + k);
    position_ += k;
    data += k;
    length -= k;
    if (buffer_.size() == need_) Step();
  }
}

void GroupDecoder::Step() {
  switch (state_) {
    case kLength:
      need_ = Load16(buffer_.data());
      // The two length bytes are kept in front of the header, since the entry's digest covers them
      // as well.
      header_ = buffer_;
      decoded_ = DecodedItem();
      // position_ is already past the length field. After a first entry with, say, a 60-byte
      // header, 100 content bytes and a 16-byte digest, the next one's `at` is 2 + 60 + 100 + 16 =
      // 178.
      decoded_.at = position_ - 2;
      state_ = kHeader;
      buffer_.clear();
      if (need_ < format::kItemFixed - 2) broken_ = "malformed entry header";
      if (items_ >= begin_.items) broken_ = "more entries than its group record says";
      return;
    case kHeader:
      HeaderDone();
      return;
    case kContent:
      buffer_.clear();
      state_ = kDigest;
      need_ = format::ItemDigestSize(reading_.header->flags);
      return;
    case kDigest:
      DigestDone();
      return;
  }
}

void GroupDecoder::HeaderDone() {
  std::string why;
  header_.insert(header_.end(), buffer_.begin(), buffer_.end());
  if (!format::DecodeGroupItem(buffer_.data(), buffer_.size(), *reading_.header, begin_.kind, &item_, &why)) {
    broken_ = why.empty() ? "entry header out of range" : why;
    return;
  }
  // Checked before any of the content is taken, so a header's claimed length cannot grow the group
  // past its bound.
  if (out_->bytes.size() + item_.length > MostGroupContent(*reading_.header)) {
    broken_ = "it holds more than a group does";
    return;
  }
  itemHash_.reset(new Hasher(reading_.macKey, format::kItemLabel));
  // With the group's number hashed in, an entry copied from another group does not match its
  // digest here.
  itemHash_->Update(groupNumber_, sizeof groupNumber_);
  itemHash_->Update(header_.data(), header_.size());
  buffer_.clear();
  decoded_.entry = item_.entry.index;
  decoded_.offset = item_.offset;
  decoded_.range = item_.range();
  decoded_.stored = item_.length;
  decoded_.bytesAt = out_->bytes.size();
  decoded_.mapped = item_.mapped;
  decoded_.extents = item_.extents;
  decoded_.sameAs = item_.entry.sameAs;
  decoded_.sameDigest = item_.entry.sameDigest;
  contentHave_ = 0;
  // An entry that stores nothing has its digest right after the header; that digest then covers
  // the group number and header alone.
  if (item_.length == 0) {
    state_ = kDigest;
    need_ = format::ItemDigestSize(reading_.header->flags);
  } else {
    state_ = kContent;
    need_ = size_t(item_.length);
  }
}

void GroupDecoder::DigestDone() {
  // A short digest is compared as the first bytes of the full one.
  const size_t n = buffer_.size();
  Digest stored{};
  std::memcpy(stored.data(), buffer_.data(), n);
  // The group's digest takes each entry's stored digest, not its content, which is covered through
  // that digest. Only the n bytes present in the stream are hashed, without the zeros that fill up
  // `stored`.
  groupHash_->Update(stored.data(), n);
  format::ItemMark mark = format::ItemMark::kWhole;
  const bool good = format::FindItemMark(reading_.macKey, itemHash_->Finish(), stored, n, &mark);
  ++items_;
  buffer_.clear();
  state_ = kLength;
  need_ = 2;
  if (good && mark == format::ItemMark::kWhole) {
    out_->items.push_back(std::move(decoded_));
    return;
  }
  if (good && mark == format::ItemMark::kUnread) {
    // Its stored bytes stay in `bytes`; only the flag keeps them from being served.
    decoded_.unread = true;
    out_->items.push_back(std::move(decoded_));
    return;
  }
  if (good && mark == format::ItemMark::kShort) {
    // The padding ends in its own length: the stored bytes before it are the file's.
    const unsigned char* content = out_->bytes.data() + decoded_.bytesAt;
    const size_t tail = size_t(std::min<uint64_t>(decoded_.stored, format::kMostPaddingTail));
    uint64_t padding = 0;
    // The tail is at most the entry's own bytes, so the read does not reach into the entry before
    // it; padding beyond `stored` would wrap the subtraction below.
    if (!format::DecodePaddingTail(content + decoded_.stored - tail, tail, &padding) || padding > decoded_.stored) {
      broken_ = "the padding of what packing read of an entry is malformed";
      return;
    }
    // With 1000 bytes stored and 300 of padding, readEnd is 700: DecodedGroup::Copy gives zeros
    // from there on, and the entry's range stays as it was.
    decoded_.readEnd = decoded_.stored - padding;
    out_->items.push_back(std::move(decoded_));
    return;
  }
  broken_ = reading_.macKey != nullptr ? "authentication failed" : "an entry's content does not match its checksum";
}

}  // namespace mount
}  // namespace qcpack_cli
