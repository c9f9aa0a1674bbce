// The index of format 2: its head (the counts and every group), its items
// in the plain form (the compact one is compact_index.cc) and its tail;
// encoded whole, and read item by item through a window of its bytes.
#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace format {

void AppendIndexItem(std::vector<unsigned char>& out, uint64_t group, uint64_t at, const Item& item) {
  ByteWriter w(out);
  w.U64(group);
  w.U64(at);
  AppendItem(out, item);
}

void AppendIndexGroup(std::vector<unsigned char>& out, const IndexGroup& g) {
  ByteWriter w(out);
  w.U64(g.group);
  w.U64(g.offset);
  w.U64(g.bytes);
  w.U8(g.kind);
  w.U32(g.items);
  w.Bytes(g.digest.data(), g.digest.size());
}

IndexGroup DecodeIndexGroup(const unsigned char* record) {
  ByteReader r(record, kIndexGroupSize);
  IndexGroup g;
  g.group = r.U64();
  g.offset = r.U64();
  g.bytes = r.U64();
  g.kind = r.U8();
  g.items = r.U32();
  r.Bytes(g.digest.data(), g.digest.size());
  return g;
}

std::vector<unsigned char> EncodeIndexHead(const std::vector<IndexGroup>& groups, uint64_t itemCount) {
  std::vector<unsigned char> out;
  out.reserve(kIndexCounts + groups.size() * kIndexGroupSize);
  ByteWriter w(out);
  w.U64(groups.size());
  w.U64(itemCount);
  for (const IndexGroup& g : groups) AppendIndexGroup(out, g);
  return out;
}

std::vector<unsigned char> EncodeIndexTail(const std::vector<std::pair<std::string, std::string>>& leftOut) {
  // With entry extras: what was left out, L (8), then each as its name and
  // the reason, each a length (2) and its bytes.
  std::vector<unsigned char> out;
  ByteWriter w(out);
  w.U64(leftOut.size());
  for (const auto& l : leftOut) {
    const size_t n = std::min<size_t>(l.first.size(), 0xFFFF), m = std::min<size_t>(l.second.size(), 0xFFFF);
    w.U16(static_cast<uint16_t>(n));
    w.Bytes(l.first.data(), n);
    w.U16(static_cast<uint16_t>(m));
    w.Bytes(l.second.data(), m);
  }
  return out;
}

std::vector<unsigned char> Index::Encode(IndexForm form) const {
  std::vector<unsigned char> out = EncodeIndexHead(groups, items.size());
  IndexItemWriter writer(form.compact);
  for (const IndexItem& i : items) writer.Append(out, i.group, i.at, i.item);
  const std::vector<unsigned char> tail = EncodeIndexTail(leftOut);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

bool MemoryIndexSource::ReadAt(uint64_t at, unsigned char* to, size_t n) {
  if (at > length_ || n > length_ - at) return false;
  if (n != 0) std::memcpy(to, data_ + at, n);
  return true;
}

const unsigned char* IndexWalk::Take(size_t n) {
  const uint64_t size = source_.size();
  if (failed_ || at_ > size || n > size - at_) {
    failed_ = true;
    return nullptr;
  }
  if (at_ < windowAt_ || at_ + n > windowAt_ + window_.size()) {
    const size_t want = size_t(std::min<uint64_t>(std::max(n, refill_), size - at_));
    window_.resize(want);
    windowAt_ = at_;
    if (!source_.ReadAt(at_, window_.data(), want)) {
      window_.clear();
      failed_ = true;
      return nullptr;
    }
  }
  const unsigned char* p = window_.data() + (at_ - windowAt_);
  at_ += n;
  return p;
}

bool IndexWalk::HeadCounts(uint64_t* groupCount, uint64_t* itemCount) {
  headRead_ = true;
  const uint64_t length = source_.size();
  const unsigned char* counts = Take(kIndexCounts);
  if (counts == nullptr) return false;
  const uint64_t groups = Load64(counts);
  const uint64_t items = Load64(counts + 8);
  // The fewest bytes an item takes: its fixed fields, or in the compact
  // form a byte for its length and each of its fields.
  const uint64_t fewest = form_.compact ? 15 : 16 + kItemFixed;
  if (groups > length / kIndexGroupSize || items > length / fewest || kIndexCounts + groups * kIndexGroupSize > length) {
    failed_ = true;
    return false;
  }
  at_ = kIndexCounts + groups * kIndexGroupSize;
  *groupCount = groups;
  *itemCount = itemCount_ = itemsLeft_ = items;
  return true;
}

bool IndexWalk::Head(std::vector<IndexGroup>* groups, uint64_t* itemCount) {
  uint64_t groupCount = 0;
  if (!HeadCounts(&groupCount, itemCount)) return false;
  at_ = kIndexCounts;
  groups->assign(size_t(groupCount), IndexGroup());
  for (IndexGroup& g : *groups) {
    const unsigned char* record = Take(kIndexGroupSize);
    if (record == nullptr) return false;
    g = DecodeIndexGroup(record);
  }
  return true;
}

bool IndexWalk::DecodeOne(IndexItem* item) {
  std::string why;
  if (form_.compact) {
    // Its length, a byte at a time: the window may end within it.
    uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned char* b = Take(1);
      if (b == nullptr) return false;
      n |= uint64_t(*b & 0x7F) << shift;
      if ((*b & 0x80) == 0) break;
      if (shift == 14) {
        n = UINT64_MAX;  // longer than any item
        break;
      }
    }
    const unsigned char* body = n <= kMostCompactItem ? Take(size_t(n)) : nullptr;
    if (body == nullptr || !DecodeCompactItem(body, size_t(n), form_.maps, context_, item, &why, form_.refs)) {
      failed_ = true;
      return false;
    }
    return true;
  }
  const unsigned char* fixed = Take(18);
  if (fixed == nullptr) return false;
  item->group = Load64(fixed);
  item->at = Load64(fixed + 8);
  const uint16_t n = Load16(fixed + 16);
  const unsigned char* body = Take(n);
  if (body == nullptr || !DecodeItem(body, n, form_.maps, &item->item, &why, form_.refs)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool IndexWalk::Next(IndexItem* item, uint64_t* at) {
  if (!headRead_ || failed_ || itemsLeft_ == 0) {
    failed_ = failed_ || !headRead_;
    return false;
  }
  if (form_.compact && (itemCount_ - itemsLeft_) % kRestartItems == 0) context_.Restart();
  if (at != nullptr) *at = at_;
  if (!DecodeOne(item)) return false;
  --itemsLeft_;
  return true;
}

bool IndexWalk::ItemAt(uint64_t at, IndexItem* item) {
  if (form_.compact) {
    failed_ = true;
    return false;
  }
  // Items wanted out of order are read a small window at a time: a whole
  // window for each would read the index many times over.
  const uint64_t resume = at_;
  const size_t window = refill_;
  at_ = at;
  refill_ = kItemAtWindow;
  const bool good = DecodeOne(item);
  refill_ = window;
  at_ = resume;
  return good;
}

void IndexWalk::Seek(uint64_t at, uint64_t number) {
  at_ = at;
  itemsLeft_ = number <= itemCount_ ? itemCount_ - number : 0;
}

bool IndexWalk::Tail(std::vector<std::pair<std::string, std::string>>* leftOut) {
  if (!headRead_ || failed_ || itemsLeft_ != 0) {
    failed_ = true;
    return false;
  }
  leftOut->clear();
  const uint64_t size = source_.size();
  if (at_ == size && !form_.levels) return true;
  const unsigned char* p = Take(8);
  if (p == nullptr) return false;
  const uint64_t count = Load64(p);
  if (count > (size - at_) / 4) {
    failed_ = true;
    return false;
  }
  leftOut->resize(size_t(count));
  for (auto& l : *leftOut) {
    for (std::string* text : {&l.first, &l.second}) {
      const unsigned char* n = Take(2);
      if (n == nullptr) return false;
      const uint16_t length = Load16(n);  // read before Take moves the window
      const unsigned char* bytes = Take(length);
      if (bytes == nullptr) return false;
      text->assign(reinterpret_cast<const char*>(bytes), length);
    }
  }
  if (at_ != size && !form_.levels) {
    failed_ = true;
    return false;
  }
  return true;
}

bool WalkIndex(IndexSource& source, Index* head,
               const std::function<void(const IndexItem& item, uint64_t at)>& each, IndexForm form) {
  IndexWalk walk(source, form);
  Index x;
  uint64_t count = 0;
  if (!walk.Head(&x.groups, &count)) return false;
  IndexItem item;
  uint64_t at = 0;
  while (walk.Next(&item, &at)) each(item, at);
  if (walk.failed() || !walk.Tail(&x.leftOut)) return false;
  *head = std::move(x);
  return true;
}

bool Index::Decode(const unsigned char* data, size_t length, Index* out, IndexForm form) {
  MemoryIndexSource source(data, length);
  std::vector<IndexItem> items;
  Index x;
  if (!WalkIndex(source, &x, [&](const IndexItem& item, uint64_t) { items.push_back(item); }, form)) return false;
  x.items = std::move(items);
  *out = std::move(x);
  return true;
}

}  // namespace format
}  // namespace qcpack_cli
