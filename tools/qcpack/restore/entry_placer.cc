#include "tools/qcpack/restore/entry_placer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/io/scratch_file.h"

namespace qcpack_cli {

void EntryPlacer::Begin(const format::GroupBegin& begin, uint64_t unit) {
  kind_ = begin.kind;
  group_ = begin.group;
  unit_ = unit;
  deferred_.clear();
  deferredBytes_ = 0;
  direct_ = false;
  itemHold_.Reset();
  linesHold_.Reset();
}

void EntryPlacer::PublishListed(const ListedItems& listed) {
  if (r_.extractor == nullptr || r_.toStdout || published_) return;
  std::vector<format::Item> items;
  items.reserve(listed.size());
  format::Item item;
  for (const ListedItem& l : listed) {
    if (!DecodeListed(l, &item)) return;  // said when the group meets it; claimed at the end
    const EntryType t = item.entry.type;
    if (t == EntryType::kSymlink || t == EntryType::kHardLink || !r_.Taken(item.entry)) continue;
    items.push_back(std::move(item));
  }
  std::vector<PlacementOrder::Claim> claims;
  claims.reserve(items.size());
  for (const format::Item& i : items) claims.push_back({&i.entry.path, i.entry.type == EntryType::kDirectory, i.entry.index});
  r_.order.Publish(unit_, claims);
  published_ = true;
}

void EntryPlacer::HoldItem(const format::Item& item, bool streamed) {
  if (budget_ == nullptr) return;
  const size_t n = (streamed ? 0 : size_t(item.length)) + sizeof(Deferred) + item.entry.path.size();
  itemHold_ = budget_->Take(unit_, n);
}

void EntryPlacer::WritePart(const format::Item& item, uint64_t streamed, const unsigned char* data, size_t k) {
  if (!partFile_ || !partError_.empty()) return;
  if (!item.mapped) {
    partFile_->WriteAt(data, k, item.offset + streamed, &partError_);
    return;
  }
  uint64_t at = streamed;  // among the stored bytes
  while (k > 0 && partError_.empty()) {
    while (at >= extentEnd_) {  // the extents are checked to sum to the stored length
      extentStart_ = extentEnd_;
      extentEnd_ += item.extents[++extent_].length;
    }
    const format::Extent& x = item.extents[extent_];
    const size_t n = size_t(std::min<uint64_t>(k, extentEnd_ - at));
    partFile_->WriteAt(data, n, item.offset + x.offset + (at - extentStart_), &partError_);
    data += n;
    k -= n;
    at += n;
  }
}

void EntryPlacer::Unmap(const format::Item& item, std::vector<unsigned char>* content) {
  if (!item.mapped) return;
  std::vector<unsigned char> whole(size_t(item.span), 0);
  size_t from = 0;
  for (const format::Extent& x : item.extents) {
    std::memcpy(whole.data() + x.offset, content->data() + from, size_t(x.length));
    from += size_t(x.length);
  }
  content->swap(whole);
}

void EntryPlacer::Commit(const format::Item& item, format::ItemMark mark, uint64_t cut, std::vector<unsigned char>* content) {
  const Entry& e = item.entry;
  const bool part = kind_ == format::kPart;
  {
    std::lock_guard<std::mutex> lock(r_.mutex);
    if (!r_.seen.Insert(e.index, item.offset)) {
      lines_.push_back({Line::kDamage, Problem(), "entry " + Quoted(e.path) + " appears twice; the repeat is skipped"});
      return;
    }
    if (r_.collect && item.offset == 0) r_.collected->Add(group_, 0, item);
    if (mark != format::ItemMark::kWhole && r_.Taken(e)) {
      Restore::NotWhole& w = r_.notWhole[e.path];
      w.mark = std::max(w.mark, mark);
      w.end = std::min(w.end, cut);
    }
    const bool taken = r_.Taken(e);
    if ((r_.header->flags & format::kFlagContentRefs) != 0 && !r_.collect && e.type == EntryType::kFile) {
      // With the index read first, the files references name are known;
      // from a pipe, every file taken (or, with names, any) may be one.
      const bool mayBeShared = r_.indexKnown ? r_.contentTargets.count(e.index) != 0
                                             : taken || r_.selection != nullptr;
      if (item.reference()) {
        if (taken) r_.references.push_back(e);
      } else if (mark == format::ItemMark::kWhole && mayBeShared) {
        Restore::Held& h = r_.heldFiles[e.index];
        h.path = e.path;
        h.size = e.size;
        h.verified += item.range();
        h.taken = taken;
      }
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
  if (item.reference()) return;  // restored from its file at the end (SharedContent)
  // Bytes that were not read from the file never appear under its name.
  if (mark == format::ItemMark::kUnread) {
    partFile_.reset();
    return;
  }
  // A part's bytes are held whole with -O, or when only stashed.
  const bool held = !part || r_.toStdout || r_.Stashed(e);
  if (held) Unmap(item, content);
  // What a short file held ends where packing found its end.
  if (cut != UINT64_MAX && held) (*content).resize(size_t(cut - item.offset));
  if (e.type == EntryType::kFile && r_.Stashed(e)) Stash(item, *content);
  if (!r_.Asked(e)) return;
  if (r_.toStdout) {
    // Verified bytes only, in archive order: the reports keep group order.
    if (e.type == EntryType::kFile && !(*content).empty()) {
      lines_.push_back({Line::kData, Problem(), std::string((*content).begin(), (*content).end())});
      linesHold_.Join(std::move(itemHold_));
    }
    r_.entriesDone += item.offset == 0 ? 1 : 0;
    r_.bytesDone += item.range();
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
  d.offset = item.offset;
  d.lineAt = lines_.size();
  d.hold = std::move(itemHold_);
  if (part) {
    d.file = std::move(partFile_);
    d.error = std::move(partError_);
    d.cut = cut;
    partError_.clear();
  } else if (e.type == EntryType::kFile) {
    d.content.swap(*content);
  }
  Defer(std::move(d));
}

void EntryPlacer::Stash(const format::Item& item, const std::vector<unsigned char>& content) {
  uint64_t at = 0;
  int fd = -1;
  {
    // The file's place is given out once; its items are written beside
    // other workers' without the lock.
    std::lock_guard<std::mutex> lock(r_.mutex);
    if (!r_.stashFailure.empty()) return;
    if (!r_.stash) {
      std::string dir;
      r_.stash = OpenScratchFile(&dir);
      if (!r_.stash) {
        r_.stashFailure = "cannot make a scratch file in " + dir + ": " + ErrnoText(errno);
        return;
      }
    }
    auto place = r_.stashed.find(item.entry.index);
    if (place == r_.stashed.end()) {
      place = r_.stashed.emplace(item.entry.index, r_.stashEnd).first;
      r_.stashEnd += item.entry.size;
    }
    at = place->second + item.offset;
    fd = r_.stash.get();
  }
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      std::lock_guard<std::mutex> lock(r_.mutex);
      r_.stashFailure = "cannot write a scratch file: " + ErrnoText(error);
      return;
    }
    done += size_t(n);
  }
}

void EntryPlacer::Defer(Deferred&& d) {
  if (r_.extractor == nullptr || direct_) {
    std::vector<Line> lines;
    Place(d, &lines);
    for (Line& l : lines) lines_.push_back(std::move(l));
    return;
  }
  if (published_ && r_.order.Ready(unit_)) {
    // No earlier group that meets this one is left: what waited is
    // placed, and the rest as it verifies.
    PlaceDeferred();
    direct_ = true;
    Defer(std::move(d));
    return;
  }
  deferredBytes_ += d.content.size() + d.entry.path.size() + sizeof d;
  deferred_.push_back(std::move(d));
  if (deferredBytes_ > kMostDeferred) {
    // Too much to hold: after every earlier group, the rest as it comes.
    if (!published_) r_.order.Publish(unit_, {}, true);
    published_ = true;
    PlaceDeferred();
    direct_ = true;
  }
}

void EntryPlacer::PlaceDeferred() {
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
      // Its bytes are on disk: the budget has them back at once.
      std::vector<unsigned char>().swap(d.content);
      d.hold.Reset();
    }
    for (; at < lines_.size(); ++at) merged.push_back(std::move(lines_[at]));
    lines_.swap(merged);
  }
  deferred_.clear();
  deferredBytes_ = 0;
}

void EntryPlacer::EndTurn() {
  if (r_.extractor == nullptr) return;
  if (!published_) r_.order.Publish(unit_, {});
  r_.order.Done(unit_);
  published_ = false;
}

void EntryPlacer::Place(Deferred& d, std::vector<Line>* lines) {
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

bool EntryPlacer::StartPart(const format::Item& item, bool unlisted, std::string* broken) {
  extent_ = 0;
  extentStart_ = 0;
  extentEnd_ = item.mapped && item.length != 0 ? item.extents[0].length : 0;  // no extent without bytes
  const Entry& e = item.entry;
  partFile_.reset();
  partError_.clear();
  const uint64_t partBytes = r_.header->groupBytes();
  if (item.offset % partBytes != 0 || item.range() != std::min<uint64_t>(partBytes, e.size - item.offset)) {
    *broken = "a part out of place";
    return false;
  }
  if (r_.collect || !r_.Asked(e) || unlisted) return true;  // a file only stashed is held whole
  std::lock_guard<std::mutex> lock(r_.mutex);
  // A repeat writes nothing: it is named when it ends.
  if (r_.seen.Contains(e.index, item.offset)) return true;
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

void EntryPlacer::FinishPart(Deferred& d, std::vector<Line>* lines) {
  const Entry& e = d.entry;
  if (!r_.Taken(e)) return;
  const uint64_t partBytes = r_.header->groupBytes();
  const uint64_t parts = (e.size + partBytes - 1) / partBytes;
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

}  // namespace qcpack_cli
