#include "tools/qcpack/pack/group_stager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {

bool GroupStager::Read(const GroupJob& g) {
  StageMessage start;
  start.kind = StageMessage::kStart;
  start.begin = g.begin;
  if (!pipe_.Send(std::move(start))) return false;
  const std::vector<unsigned char> beginBody = g.begin.Encode();
  Hasher groupHash(macKey_, format::kGroupLabel);
  groupHash.Update(beginBody.data(), beginBody.size());
  unsigned char groupNumber[8];
  Store64(groupNumber, g.begin.group);
  std::vector<unsigned char> itemHeader;
  std::vector<ReadNotice> notices;
  for (const format::Item& item : g.items) {
    if (Interrupted()) return false;
    itemHeader.clear();
    format::AppendItem(itemHeader, item);
    Hasher itemHash(macKey_, format::kItemLabel);
    itemHash.Update(groupNumber, sizeof groupNumber);
    itemHash.Update(itemHeader.data(), itemHeader.size());
    if (!Stage(itemHeader.data(), itemHeader.size())) return false;
    format::ItemMark mark = format::ItemMark::kWhole;
    if (item.length != 0 && !ReadContent(item, &itemHash, &mark, &notices)) return false;
    if (item.length == 0 && item.mapped) console_.AddProgress(item.span);  // holes alone
    const Digest d = format::MarkItemDigest(macKey_, itemHash.Finish(), mark);
    if (!Stage(d.data(), format::kShortItemDigest)) return false;
    groupHash.Update(d.data(), format::kShortItemDigest);
  }
  if (!Flush()) return false;
  StageMessage end;
  end.kind = StageMessage::kEnd;
  end.digest = groupHash.Finish();
  end.notices = std::move(notices);
  if (verbose_ && g.begin.kind == format::kRun) {
    std::vector<const format::Item*> order;
    for (const format::Item& i : g.items) order.push_back(&i);
    std::sort(order.begin(), order.end(),
              [](const format::Item* a, const format::Item* b) { return a->entry.index < b->entry.index; });
    for (const format::Item* i : order) end.names.push_back(i->entry.path);
  } else if (verbose_ && g.items.size() == 1 && g.items[0].offset == 0) {
    end.names.push_back(g.items[0].entry.path);
  }
  return pipe_.Send(std::move(end));
}

bool GroupStager::Room() {
  if (!buffer_.empty() && used_ == stage_ && !Flush()) return false;
  if (buffer_.empty()) {
    if (!pipe_.TakeBuffer(&buffer_)) return false;
    used_ = 0;
  }
  return true;
}

bool GroupStager::Stage(const unsigned char* data, size_t n) {
  while (n > 0) {
    if (!Room()) return false;
    const size_t k = std::min(n, stage_ - used_);
    std::memcpy(buffer_.data() + used_, data, k);
    used_ += k;
    data += k;
    n -= k;
  }
  return true;
}

bool GroupStager::Flush() {
  if (buffer_.empty() || used_ == 0) return true;
  StageMessage m;
  m.kind = StageMessage::kBytes;
  m.buffer = std::move(buffer_);
  m.used = used_;
  buffer_.clear();
  used_ = 0;
  return pipe_.Send(std::move(m));
}

// Stages n bytes of padding, hashed: zeros, ending in their own length
// when asked (see EncodePaddingTail).
bool GroupStager::StagePadding(uint64_t n, bool tellLength, Hasher* hash) {
  unsigned char tail[format::kMostPaddingTail];
  const size_t told = tellLength ? format::EncodePaddingTail(n, tail) : 0;
  static const unsigned char zeros[4096] = {};
  for (uint64_t left = n - told; left > 0;) {
    const size_t k = std::min<uint64_t>(left, sizeof zeros);
    hash->Update(zeros, k);
    if (!Stage(zeros, k)) return false;
    left -= k;
  }
  hash->Update(tail, told);
  return Stage(tail, told);
}

// Reads the item's bytes into the stage, hashing them.
bool GroupStager::ReadContent(const format::Item& item, Hasher* hash, format::ItemMark* mark,
                              std::vector<ReadNotice>* notices) {
  const Entry& e = item.entry;
  UniqueFd fd(open(e.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  ContentRead r;
  if (!fd || fstat(fd.get(), &st) != 0) {
    r.problem = "cannot read " + Quoted(e.source) + ": " + ErrnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    r.problem = Quoted(e.source) + " is no longer a regular file";
  }
  // The pieces of the file stored, one after another: the item's range,
  // or with a map each of its extents.
  std::vector<format::Extent> pieces;
  if (item.mapped) {
    for (const format::Extent& x : item.extents) pieces.push_back({item.offset + x.offset, x.length});
    console_.AddProgress(item.span - item.length);  // the holes, which need no reading
  } else {
    pieces.push_back({item.offset, item.length});
  }
  // A file with fewer blocks than its size has holes: without a map (the
  // walk found none, or it could not) they are taken as zeros where
  // SEEK_DATA finds them, without reading them. A map's extents are data.
  r.sparse = !item.mapped && r.problem.empty() && uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size);
  r.left = item.length;
  for (size_t p = 0; p < pieces.size() && r.problem.empty() && !r.shrank; ++p) {
    const bool toEnd = p + 1 == pieces.size() && pieces[p].offset + pieces[p].length == e.size;
    if (!ReadPiece(fd.get(), e.source, pieces[p], toEnd, hash, &r)) return false;
  }
  return FinishContent(e, fd.get(), r, hash, mark, notices);
}

// The read that reaches the end of the file asks for one byte more, so a
// file that grew is seen without a read of its own.
bool GroupStager::ReadPiece(int fd, const std::string& source, const format::Extent& piece, bool toEnd,
                            Hasher* hash, ContentRead* r) {
  uint64_t at = piece.offset;
  uint64_t pieceLeft = piece.length;
  while (pieceLeft > 0) {
    if (Interrupted()) return false;
    if (!Room()) return false;
    unsigned char* room = buffer_.data() + used_;
    const size_t space = stage_ - used_;
    size_t ask = pieceLeft < space ? size_t(pieceLeft) : space;
    if (r->sparse && r->dataAt <= at) {
      const off_t next = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      r->dataAt = next >= 0 ? uint64_t(next) : next < 0 && errno == ENXIO ? UINT64_MAX : at;
    }
    // The k bytes now at `room` are the piece's next ones.
    const auto took = [&](size_t k) {
      hash->Update(room, k);
      used_ += k;
      r->left -= k;
      pieceLeft -= k;
      at += k;
      console_.AddProgress(k);
    };
    if (r->sparse && r->dataAt > at) {
      const size_t k = size_t(std::min<uint64_t>(ask, r->dataAt - at));
      std::memset(room, 0, k);
      took(k);
      continue;
    }
    if (toEnd && ask == pieceLeft) ++ask;  // the buffer has one byte to spare
    const ssize_t n = pread(fd, room, ask, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r->problem = "cannot read " + Quoted(source) + ": " + ErrnoText(errno);
      return true;
    }
    if (n == 0) {
      r->shrank = true;
      r->endedAt = at;
      return true;
    }
    size_t k = size_t(n);
    if (k > pieceLeft) {
      r->grew = true;
      k = size_t(pieceLeft);
    }
    took(k);
  }
  return true;
}

bool GroupStager::FinishContent(const Entry& e, int fd, const ContentRead& r, Hasher* hash,
                                format::ItemMark* mark, std::vector<ReadNotice>* notices) {
  ReadNotice notice;
  notice.entry = e.index;
  notice.path = e.path;
  notice.source = e.source;
  notice.size = e.size;
  struct stat st;
  if (!r.problem.empty() || r.shrank) {
    // The stream's length is fixed at its start: the rest is padding, and
    // the item's digest says that it is not all the file's. A file that
    // shrank keeps what it held, the padding telling its own length; one
    // that could not be read is not to be restored at all.
    console_.AddProgress(r.left);
    if (!StagePadding(r.left, r.shrank, hash)) return false;
    *mark = r.shrank ? format::ItemMark::kShort : format::ItemMark::kUnread;
    notice.kind = r.shrank ? ReadNotice::kShort : ReadNotice::kUnread;
    notice.end = r.endedAt;
    notice.why = r.problem;
    notices->push_back(std::move(notice));
  } else if (r.grew) {
    // As tar does for a file that changed: the archive is complete, the status says so.
    notice.kind = ReadNotice::kGrew;
    notices->push_back(std::move(notice));
  } else if (fstat(fd, &st) == 0 &&
             (st.st_mtim.tv_sec != e.mtimeSec || uint32_t(st.st_mtim.tv_nsec) != e.mtimeNsec ||
              uint64_t(st.st_size) != e.size)) {
    notice.kind = ReadNotice::kChanged;
    notices->push_back(std::move(notice));
  }
  return true;
}

}  // namespace qcpack_cli
