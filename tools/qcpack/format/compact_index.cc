// Index items in the compact form: each field as the difference from what
// the items before predict, every number as a variable-length integer.
#include <algorithm>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace format {

namespace {

void Text(ByteWriter& w, const std::string& text) {
  w.Var(text.size());
  w.Bytes(text.data(), text.size());
}

// A length and its bytes, refused when the length runs past the body or
// past `most`.
bool Text(ByteReader& r, size_t most, std::string* out) {
  const uint64_t n = r.Var();
  return r.ok() && n <= most && n <= r.left() && r.Text(out, size_t(n));
}

// `text` as the bytes it shares with `before` and the rest.
void Shared(ByteWriter& w, const std::string& before, const std::string& text) {
  const size_t n = std::min(before.size(), text.size());
  const size_t shared =
      size_t(std::mismatch(text.begin(), text.begin() + std::ptrdiff_t(n), before.begin()).first - text.begin());
  w.Var(shared);
  Text(w, text.substr(shared));
}

// What Shared wrote, at most `most` bytes long.
bool Shared(ByteReader& r, const std::string& before, size_t most, std::string* out) {
  const uint64_t shared = r.Var();
  std::string rest;
  if (!r.ok() || shared > before.size() || !Text(r, most, &rest) || shared + rest.size() > most) return false;
  out->assign(before, 0, size_t(shared));
  *out += rest;
  return true;
}

const std::string& Newest(const CompactContext& context) {
  static const std::string kNone;
  return context.folders.empty() ? kNone : context.folders.back().name;
}

// Moves the predictions past an item of folder number `folder`.
void After(CompactContext& context, uint64_t group, uint64_t at, const Item& item, size_t folder, std::string last) {
  // The item's header in the group's stream, its content and a digest of
  // 32 bytes (16 with short item digests: a difference of one byte, too):
  // wrapping arithmetic, as any prediction is only a guess.
  context.group = group;
  context.nextAt = at + ItemHeaderSize(item) + item.length + 32;
  context.nextEntry = item.entry.index + 1;
  context.mode = item.entry.mode;
  context.mtimeSec = static_cast<uint64_t>(item.entry.mtimeSec);
  context.folders[folder].nextEntry = item.entry.index + 1;
  context.last = std::move(last);
}

// A mapped item's span and its extents, each extent's offset counted
// from the end of the one before.
bool DecodeExtents(ByteReader& r, Item* it) {
  it->span = r.Var();
  const uint64_t count = r.Var();
  const bool good = r.ok() && count <= kMostExtents && count <= r.left() / 2;
  uint64_t end = 0;
  for (uint64_t i = 0; good && i < count; ++i) {
    Extent extent;
    extent.offset = end + r.Var();
    extent.length = r.Var();
    end = extent.offset + extent.length;
    it->extents.push_back(extent);
  }
  return good;
}

// An entry's owner, device number and extended attributes.
bool DecodeExtras(ByteReader& r, Entry* e) {
  const uint64_t uid = r.Var();
  const uint64_t gid = r.Var();
  e->rdev = r.Var();
  bool good = r.ok() && uid <= UINT32_MAX && gid <= UINT32_MAX && Text(r, 0xFF, &e->owner) && Text(r, 0xFF, &e->group);
  e->uid = static_cast<uint32_t>(uid);
  e->gid = static_cast<uint32_t>(gid);
  const uint64_t count = good ? r.Var() : 0;
  good = good && r.ok() && count <= r.left() / 2;
  for (uint64_t i = 0; good && i < count; ++i) {
    std::pair<std::string, std::string> a;
    good = Text(r, 0xFF, &a.first) && Text(r, 0xFFFF, &a.second);
    e->xattrs.push_back(std::move(a));
  }
  return good;
}

}  // namespace

void AppendCompactItem(std::vector<unsigned char>& out, CompactContext& context, uint64_t group, uint64_t at,
                       const Item& item) {
  const Entry& e = item.entry;
  std::vector<unsigned char> body;
  body.reserve(32 + e.path.size() + e.target.size());
  ByteWriter w(body);
  w.U8(static_cast<uint8_t>(e.type));
  w.U8((e.extras ? kItemExtras : 0) | (item.mapped ? kItemMap : 0) | (item.reference() ? kItemReference : 0));
  w.SignedVar(group - context.group);
  w.SignedVar(at - (group == context.group ? context.nextAt : 0));
  const size_t slash = e.path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : e.path.substr(0, slash + 1);
  std::string last = e.path.substr(folder.size());
  const auto known = context.folderNumbers.find(folder);
  size_t number;
  uint64_t nextEntry;
  if (known != context.folderNumbers.end()) {
    number = known->second;
    w.Var(number + 1);
    nextEntry = context.folders[number].nextEntry;
  } else {
    w.Var(0);
    Shared(w, Newest(context), folder);
    number = context.folders.size();
    context.folderNumbers.emplace(folder, number);
    context.folders.push_back({std::move(folder), 0});
    nextEntry = context.nextEntry;
  }
  w.SignedVar(e.index - nextEntry);
  w.Var(e.mode ^ context.mode);
  w.SignedVar(static_cast<uint64_t>(e.mtimeSec) - context.mtimeSec);
  w.Var(e.mtimeNsec);
  w.Var(e.size);
  w.Var(item.offset);
  w.Var(e.size - item.offset - item.length);
  Shared(w, context.last, last);
  Text(w, e.target);
  if (item.mapped) {
    w.Var(item.span);
    w.Var(item.extents.size());
    uint64_t end = 0;
    for (const Extent& x : item.extents) {
      w.Var(x.offset - end);
      w.Var(x.length);
      end = x.offset + x.length;
    }
  }
  if (item.reference()) {
    w.Var(0);  // this archive
    w.Var(e.index - e.sameAs);
    w.Bytes(e.sameDigest.data(), e.sameDigest.size());
  }
  if (e.extras) {
    w.Var(e.uid);
    w.Var(e.gid);
    w.Var(e.rdev);
    Text(w, e.owner);
    Text(w, e.group);
    w.Var(e.xattrs.size());
    for (const auto& x : e.xattrs) {
      Text(w, x.first);
      Text(w, x.second);
    }
  }
  ByteWriter(out).Var(body.size());
  out.insert(out.end(), body.begin(), body.end());
  After(context, group, at, item, number, std::move(last));
}

bool DecodeCompactItem(const unsigned char* body, size_t length, bool maps, CompactContext& context,
                       IndexItem* out, std::string* why, bool refs) {
  ByteReader r(body, length);
  IndexItem x;
  Item& it = x.item;
  Entry& e = it.entry;
  const uint8_t type = r.U8();
  const uint8_t flags = r.U8();
  e.extras = (flags & kItemExtras) != 0;
  it.mapped = (flags & kItemMap) != 0;
  x.group = context.group + r.SignedVar();
  x.at = (x.group == context.group ? context.nextAt : 0) + r.SignedVar();
  const uint64_t folderRef = r.Var();
  std::string folder;
  bool good = r.ok() && folderRef <= context.folders.size() && context.folders.size() < kRestartItems;
  if (good && folderRef == 0) {
    good = Shared(r, Newest(context), kMaxPath, &folder);
  } else if (good) {
    folder = context.folders[size_t(folderRef - 1)].name;
  }
  const uint64_t nextEntry =
      folderRef == 0 || !good ? context.nextEntry : context.folders[size_t(folderRef - 1)].nextEntry;
  e.index = nextEntry + r.SignedVar();
  const uint64_t mode = context.mode ^ r.Var();
  e.mtimeSec = static_cast<int64_t>(context.mtimeSec + r.SignedVar());
  const uint64_t nsec = r.Var();
  e.size = r.Var();
  it.offset = r.Var();
  it.length = e.size - it.offset - r.Var();
  std::string last;
  good = good && r.ok() && mode <= 07777 && nsec < 1000000000u &&
         Shared(r, context.last, kMaxPath - folder.size(), &last) &&
         Text(r, kMaxLinkTarget, &e.target);
  if (good) {
    e.mode = static_cast<uint32_t>(mode);
    e.mtimeNsec = static_cast<uint32_t>(nsec);
    e.path = folder + last;
  }
  if (good && it.mapped) good = DecodeExtents(r, &it);
  if (good && (flags & kItemReference) != 0) {
    // Refused as the item header refuses it: another archive, or no room for a reference.
    const uint64_t archive = r.Var();
    e.sameAs = e.index - r.Var();
    r.Bytes(e.sameDigest.data(), e.sameDigest.size());
    if (r.ok() && (archive != 0 || !refs)) {
      *why = archive != 0 ? "a reference to another archive's content"
                          : "a reference to another entry's content in an archive that has none";
      return false;
    }
  }
  if (good && e.extras) good = DecodeExtras(r, &e);
  if (!good || !r.ok() || r.left() != 0) {
    *why = "malformed entry header";
    return false;
  }
  if (!CheckItem(type, flags, maps, &it, why, refs)) return false;
  if (ItemHeaderSize(it) - 2 > 0xFFFF) {
    *why = "entry header out of range";
    return false;
  }
  size_t number = size_t(folderRef - 1);
  if (folderRef == 0) {
    number = context.folders.size();
    context.folders.push_back({std::move(folder), 0});
  }
  After(context, x.group, x.at, it, number, std::move(last));
  *out = std::move(x);
  return true;
}

void IndexItemWriter::Append(std::vector<unsigned char>& out, uint64_t group, uint64_t at, const Item& item) {
  if (!compact_) {
    AppendIndexItem(out, group, at, item);
    return;
  }
  if (count_++ % kRestartItems == 0) context_.Restart();
  AppendCompactItem(out, context_, group, at, item);
}

}  // namespace format
}  // namespace qcpack_cli
