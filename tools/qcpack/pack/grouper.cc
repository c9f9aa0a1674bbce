#include "tools/qcpack/pack/grouper.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {
namespace {

// What an entry is ordered by: the extension of its name (what follows the
// last dot of its last part), then that last part. Files of one kind, and
// the copies of one file in different folders, then meet in one window.
// Directories and links come first (they have no content), then files
// without an extension.
std::string OrderKey(const format::Item& item) {
  if (item.entry.type != EntryType::kFile) return std::string();
  const std::string& p = item.entry.path;
  const size_t slash = p.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = p.rfind('.');
  std::string key = dot == std::string::npos || dot < base ? std::string(1, '\x01') : p.substr(dot);
  key += '\0';
  key.append(p, base, std::string::npos);
  return key;
}

// The data extents of a sparse file up to `size`, in the file's offsets,
// found with SEEK_DATA and SEEK_HOLE. False when they cannot be found (the
// file is then stored whole, its holes as zeros).
bool FindExtents(const std::string& source, uint64_t size, std::vector<format::Extent>* out) {
  out->clear();
  UniqueFd fd(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  uint64_t at = 0;
  while (at < size) {
    const off_t data = lseek(fd.get(), static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole to the end
    if (data < 0) return false;
    if (uint64_t(data) >= size) break;
    const off_t hole = lseek(fd.get(), data, SEEK_HOLE);
    if (hole <= data) return false;
    const uint64_t end = std::min<uint64_t>(uint64_t(hole), size);
    out->push_back({uint64_t(data), end - uint64_t(data)});
    at = end;
  }
  return true;
}

// Gives the item the map of the extents within its range, from those of
// its file (in the file's offsets, in order), bounded to kMostExtents.
// `from`: the first of them that may reach into the range; moved on past
// those that end within it.
void MapItem(format::Item* item, uint64_t span, const std::vector<format::Extent>& extents, size_t* from) {
  item->mapped = true;
  item->span = span;
  item->extents.clear();
  const uint64_t begin = item->offset, end = item->offset + span;
  size_t i = *from;
  for (; i < extents.size() && extents[i].offset < end; ++i) {
    const uint64_t a = std::max(extents[i].offset, begin);
    const uint64_t b = std::min(extents[i].offset + extents[i].length, end);
    if (a < b) item->extents.push_back({a - begin, b - a});
    if (extents[i].offset + extents[i].length > end) break;  // goes on into the next range
  }
  *from = i;
  format::BoundExtents(&item->extents);
  item->length = 0;
  for (const format::Extent& x : item->extents) item->length += x.length;
}

}  // namespace

// A copy of an earlier file stores nothing and reads nothing: its bytes
// are done at once.
void Grouper::CountReference(const Entry& e, Console& console) {
  if (e.sameAs == Entry::kOwnContent) return;
  ++references_;
  referencedBytes_ += e.size;
  console.AddProgress(e.size);
}

void Grouper::FindCopies(Console& console) {
  std::vector<Entry*> batch;
  for (size_t i = decided_; i < pending_.size(); ++i) batch.push_back(&pending_[i].entry);
  same_.Decide(batch);
  for (size_t i = decided_; i < pending_.size(); ++i) {
    format::Item& item = pending_[i];
    if (!item.reference()) continue;
    item.length = 0;
    CountReference(item.entry, console);
  }
  decided_ = pending_.size();
}

void Grouper::Add(Entry&& e, Console& console) {
  console.AddTotal(e.size);
  ++entries_;
  size_ += e.size;
  if (e.type == EntryType::kFile && e.size > groupBytes_) {
    // Of a size no file of a run has: told at once.
    same_.Decide({&e});
    CountReference(e, console);
  }
  if (e.type == EntryType::kFile && e.size > groupBytes_ && e.sameAs == Entry::kOwnContent) {
    // A sparse file is opened once for the extents of all its parts.
    std::vector<format::Extent> extents;
    const bool mapped = e.sparse && FindExtents(e.source, e.size, &extents);
    size_t from = 0;
    for (uint64_t at = 0; at < e.size; at += groupBytes_) {
      format::Item part;
      part.entry = e;
      part.offset = at;
      part.length = std::min<uint64_t>(groupBytes_, e.size - at);
      if (mapped) MapItem(&part, part.length, extents, &from);
      Emit(format::kPart, {part});
    }
    return;
  }
  format::Item item;
  item.length = e.sameAs == Entry::kOwnContent ? e.size : 0;
  item.entry = std::move(e);
  pendingBytes_ += item.entry.size;
  pending_.push_back(std::move(item));
  if (pendingBytes_ >= window_ || pending_.size() >= kSortWindowItems) Cut(false, console);
}

// By extension over the whole window when asked (files of one kind meet
// in one run), then in turn.
void Grouper::Cut(bool final, Console& console) {
  FindCopies(console);
  if (ordered_) {
    // Keys made once, the walk's position breaking ties: the order
    // depends on the entries alone.
    std::vector<std::pair<std::string, size_t>> keys(pending_.size());
    for (size_t i = 0; i < pending_.size(); ++i) keys[i] = {OrderKey(pending_[i]), i};
    std::sort(keys.begin(), keys.end());
    std::vector<format::Item> sorted;
    sorted.reserve(pending_.size());
    for (auto& k : keys) sorted.push_back(std::move(pending_[k.second]));
    pending_.swap(sorted);
  }
  std::vector<format::Item> run;
  uint64_t runBytes = 0;
  for (format::Item& item : pending_) {
    if (!run.empty() && (runBytes + item.length > groupBytes_ || run.size() >= format::kRunItems)) {
      Emit(format::kRun, std::move(run));
      run.clear();
      runBytes = 0;
    }
    runBytes += item.length;
    run.push_back(std::move(item));
  }
  pending_.clear();
  pendingBytes_ = 0;
  decided_ = 0;
  if (final) {
    if (!run.empty()) Emit(format::kRun, std::move(run));
    return;
  }
  pending_ = std::move(run);
  for (const format::Item& i : pending_) pendingBytes_ += i.length;
  decided_ = pending_.size();
}

void Grouper::Emit(uint8_t kind, std::vector<format::Item> items) {
  GroupJob job;
  job.begin.group = next_++;
  job.begin.kind = kind;
  job.begin.items = static_cast<uint32_t>(items.size());
  job.begin.firstEntry = items.front().entry.index;
  // A sparse file of a run stores its data extents alone (a part has its
  // map already): the stream's length depends on them.
  std::vector<format::Extent> extents;
  for (format::Item& i : items) {
    size_t from = 0;
    if (i.entry.sparse && !i.mapped && FindExtents(i.entry.source, i.entry.size, &extents)) {
      MapItem(&i, i.length, extents, &from);
    }
  }
  uint64_t at = 0;
  for (const format::Item& i : items) {
    indexWriter_.Append(indexItems_.tail(), job.begin.group, at, i);
    indexItems_.Spill();
    ++indexItemCount_;
    at += format::ItemHeaderSize(i) + i.length + format::kShortItemDigest;
  }
  job.begin.streamLength = at;
  job.items = std::move(items);
  jobs_.Push(std::move(job));
}

}  // namespace qcpack_cli
