#include "tools/qcpack/format/records.h"

#include <algorithm>
#include <cstring>

#include <qcpack/settings.h>

#include "tools/qcpack/base/bytes.h"

namespace qcpack_cli {
namespace format {

int StreamMethod(int method) {
  switch (method) {
    case QC_METHOD_ZSTD: return QC_METHOD_ZSTD_STREAM;
    case QC_METHOD_LZ4: return QC_METHOD_LZ4_STREAM;
    default: return method;
  }
}

const char* MethodName(uint8_t method) {
  switch (method) {
    case QC_METHOD_ZSTD_STREAM: return "zstd";
    case QC_METHOD_ZSTD_LONG: return "zstd-L";  // zstd --long, in the 6 columns of list -v
    case QC_METHOD_LZ4: case QC_METHOD_LZ4_STREAM: return "lz4";
    default: return "stored";
  }
}

uint32_t MaxBody(uint8_t type) {
  switch (type) {
    case kHeader: return kHeaderSize;
    case kGroupBegin: return kGroupBeginSize;
    case kPackedHeader: return kPackedHeaderSize;
    case kPackedData: return kMaxDataRecord;
    case kGroupEnd: return kGroupEndSize;
    case kTrailer: return kTrailerSize;
    case kKeyBlock: return kKeyBlockMax;
    default: return 0;
  }
}

uint32_t MinBody(uint8_t type) {
  return type == kPackedData ? 1 : type == kKeyBlock ? kKeyBlockMin : MaxBody(type);
}

std::vector<unsigned char> Header::EncodeCovered() const {
  std::vector<unsigned char> out;
  ByteWriter w(out);
  w.U16(kVersion);
  w.U16(flags);
  w.U16(compression);
  w.U8(method);
  w.U8(static_cast<uint8_t>(level));
  w.U16(cipher);
  w.U8(macKdf.log2N);
  w.U8(macKdf.r);
  w.U8(macKdf.p);
  w.U8(stretchLog2N);
  w.Bytes(macSalt, sizeof macSalt);
  w.U8(libLog2N);
  w.U8(libR);
  w.U8(libP);
  w.U8(namesBases ? 1 : 0);
  w.Bytes(libSalt, sizeof libSalt);
  w.U32(runBytes);
  return out;
}

std::vector<unsigned char> Header::Encode() const {
  std::vector<unsigned char> out = EncodeCovered();
  out.insert(out.end(), keyCheck.begin(), keyCheck.end());
  return out;
}

bool Header::Decode(const unsigned char* body, size_t length, Header* out, std::string* why) {
  ByteReader r(body, length);
  Header h;
  const uint16_t version = r.U16();
  if (r.ok() && version != kVersion) {
    *why = "archive format version " + std::to_string(version) + " is not supported";
    return false;
  }
  h.flags = r.U16();
  h.compression = r.U16();
  h.method = r.U8();
  h.level = static_cast<int8_t>(r.U8());
  h.cipher = r.U16();
  h.macKdf.log2N = r.U8();
  h.macKdf.r = r.U8();
  h.macKdf.p = r.U8();
  const uint8_t reserved1 = r.U8();
  r.Bytes(h.macSalt, sizeof h.macSalt);
  h.libLog2N = r.U8();
  h.libR = r.U8();
  h.libP = r.U8();
  const uint8_t reserved2 = r.U8();
  r.Bytes(h.libSalt, sizeof h.libSalt);
  h.runBytes = r.U32();
  r.Bytes(h.keyCheck.data(), h.keyCheck.size());
  if ((h.flags & ~(kFlagCompressed | kFlagEncrypted | kFlagStretchedKey | kFlagEntryExtras | kFlagSparseMaps |
                  kFlagCompactIndex | kFlagShortItemDigests | kFlagRecipients | kFlagContentRefs | kFlagLevels |
                  kFlagLongGroups)) != 0) {
    *why = "the archive uses features this version does not know";
    return false;
  }
  // Packers of this format wrote zstd with a window, LZ4 alone, and LZ4
  // with a window; with long groups, zstd's long window alone.
  const bool compressed = (h.flags & kFlagCompressed) != 0;
  if (compressed && h.method != QC_METHOD_ZSTD_STREAM && h.method != QC_METHOD_LZ4 &&
      h.method != QC_METHOD_LZ4_STREAM && h.method != QC_METHOD_ZSTD_LONG) {
    *why = "the archive uses features this version does not know";
    return false;
  }
  // Long groups bind the group bound: a reader holds a window and an item
  // of up to that many bytes, so a hostile header gets no more than
  // packing writes.
  if (h.longGroups() != (compressed && h.method == QC_METHOD_ZSTD_LONG) ||
      (h.longGroups() && (h.runBytes < kPartBytes || h.runBytes > kMostLongGroupBytes))) {
    *why = "the archive header's long groups are out of range";
    return false;
  }
  h.stretchLog2N = reserved1;
  const bool stretchGood = h.stretched() ? h.encrypted() && reserved1 >= 10 && reserved1 <= kMostTypedKeyLog2N
                                         : reserved1 == 0;
  // With levels, byte 33 says whether the index names bases.
  h.namesBases = reserved2 == 1 && (h.flags & kFlagLevels) != 0;
  if (!r.ok() || r.left() != 0 || !stretchGood || (reserved2 != 0 && !h.namesBases)) {
    *why = "the archive header is malformed";
    return false;
  }
  if (h.recipients()) {
    // To recipients: nothing is derived from a key text, so the fields of
    // the derivations are zero, and the cipher is one to recipients.
    static const unsigned char kZeros[16] = {};
    if (!h.encrypted() || h.stretched() || (h.cipher != 3 && h.cipher != 4) || h.macKdf.log2N != 0 ||
        h.macKdf.r != 0 || h.macKdf.p != 0 || h.libLog2N != 0 || h.libR != 0 || h.libP != 0 ||
        std::memcmp(h.macSalt, kZeros, 16) != 0 || std::memcmp(h.libSalt, kZeros, 16) != 0) {
      *why = "the archive header's encryption settings are out of range";
      return false;
    }
    *out = h;
    return true;
  }
  // The header is held to what packing writes, with a little headroom, so
  // that opening it costs a few ordinary derivations.
  if (h.encrypted() && (h.cipher < 1 || h.cipher > 2 || !KdfParamsAcceptable(h.macKdf) ||
                        h.libLog2N < 10 || !LibraryCostAcceptable(h.libLog2N, h.libR, h.libP))) {
    *why = "the archive header's encryption settings are out of range";
    return false;
  }
  *out = h;
  return true;
}

KeyHeader KeyHeaderOf(const Header& header) {
  KeyHeader k;
  k.encrypted = header.encrypted();
  k.derivation = header.stretched() ? KeyHeader::Derivation::kStretched : KeyHeader::Derivation::kHashed;
  std::memcpy(k.salt, header.macSalt, sizeof k.salt);
  k.kdf = header.macKdf;
  k.stretchLog2N = header.stretchLog2N;
  k.checkLabel = kKeyCheckLabel;
  k.covered = header.EncodeCovered();
  k.keyCheck = header.keyCheck;
  return k;
}

QCKeyParameters LibraryKeyParameters(const Header& header) {
  QCKeyParameters p;
  std::memcpy(p.salt, header.libSalt, sizeof p.salt);
  p.log2N = header.libLog2N;
  p.r = header.libR;
  p.p = header.libP;
  return p;
}

std::vector<unsigned char> GroupBegin::Encode() const {
  std::vector<unsigned char> out;
  ByteWriter w(out);
  w.U64(group);
  w.U8(kind);
  w.U8(0);
  w.U16(0);
  w.U32(items);
  w.U64(firstEntry);
  w.U64(streamLength);
  return out;
}

bool GroupBegin::Decode(const unsigned char* body, size_t length, GroupBegin* out) {
  ByteReader r(body, length);
  out->group = r.U64();
  out->kind = r.U8();
  const uint8_t reserved = r.U8();
  const uint16_t reserved2 = r.U16();
  out->items = r.U32();
  out->firstEntry = r.U64();
  out->streamLength = r.U64();
  return r.ok() && r.left() == 0 && reserved == 0 && reserved2 == 0 && out->kind <= kIndex &&
         out->streamLength <= (uint64_t(1) << 40);
}

std::vector<unsigned char> GroupEnd::Encode() const {
  std::vector<unsigned char> out;
  ByteWriter w(out);
  w.U64(group);
  w.U64(packed);
  w.Bytes(digest.data(), digest.size());
  return out;
}

bool GroupEnd::Decode(const unsigned char* body, size_t length, GroupEnd* out) {
  ByteReader r(body, length);
  out->group = r.U64();
  out->packed = r.U64();
  r.Bytes(out->digest.data(), out->digest.size());
  return r.ok() && r.left() == 0;
}

std::vector<unsigned char> Trailer::EncodeCovered() const {
  std::vector<unsigned char> out;
  ByteWriter w(out);
  w.U64(indexGroup);
  w.U64(indexOffset);
  w.U64(indexBytes);
  w.U64(groups);
  w.U64(entries);
  w.U64(size);
  return out;
}

std::vector<unsigned char> Trailer::Encode() const {
  std::vector<unsigned char> out = EncodeCovered();
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Digest Trailer::ArchiveDigest(const unsigned char* macKey, const std::vector<unsigned char>& headerBody,
                              const Digest& indexDigest) const {
  Hasher h(macKey, kArchiveLabel);
  h.Update(headerBody.data(), headerBody.size());
  const std::vector<unsigned char> covered = EncodeCovered();
  h.Update(covered.data(), covered.size());
  h.Update(indexDigest.data(), indexDigest.size());
  return h.Finish();
}

bool Trailer::Decode(const unsigned char* body, size_t length, Trailer* out) {
  ByteReader r(body, length);
  out->indexGroup = r.U64();
  out->indexOffset = r.U64();
  out->indexBytes = r.U64();
  out->groups = r.U64();
  out->entries = r.U64();
  out->size = r.U64();
  r.Bytes(out->digest.data(), out->digest.size());
  return r.ok() && r.left() == 0;
}

size_t ItemHeaderSize(const Item& item) {
  const Entry& e = item.entry;
  size_t n = kItemFixed + e.path.size() + e.target.size() +
             (e.extras ? kExtrasFixed + e.owner.size() + e.group.size() : 0) +
             (item.mapped ? kMapFixed + kExtentSize * item.extents.size() : 0) +
             (item.reference() ? kReferenceSize : 0);
  if (e.extras && !e.xattrs.empty()) {
    n += 2;
    for (const auto& x : e.xattrs) n += 1 + x.first.size() + 2 + x.second.size();
  }
  return n;
}

void AppendItem(std::vector<unsigned char>& out, const Item& item) {
  const Entry& e = item.entry;
  ByteWriter w(out);
  w.U16(static_cast<uint16_t>(ItemHeaderSize(item) - 2));
  w.U64(e.index);
  w.U8(static_cast<uint8_t>(e.type));
  w.U8((e.extras ? kItemExtras : 0) | (item.mapped ? kItemMap : 0) | (item.reference() ? kItemReference : 0));
  w.U32(e.mode);
  w.U64(static_cast<uint64_t>(e.mtimeSec));
  w.U32(e.mtimeNsec);
  w.U64(e.size);
  w.U64(item.offset);
  w.U64(item.length);
  w.U16(static_cast<uint16_t>(e.path.size()));
  w.U16(static_cast<uint16_t>(e.target.size()));
  w.Bytes(e.path.data(), e.path.size());
  w.Bytes(e.target.data(), e.target.size());
  if (item.mapped) {
    w.U64(item.span);
    w.U16(static_cast<uint16_t>(item.extents.size()));
    for (const Extent& x : item.extents) {
      w.U64(x.offset);
      w.U64(x.length);
    }
  }
  if (item.reference()) {
    w.U16(0);  // this archive
    w.U64(e.sameAs);
    w.Bytes(e.sameDigest.data(), e.sameDigest.size());
  }
  if (e.extras) {
    w.U32(e.uid);
    w.U32(e.gid);
    w.U64(e.rdev);
    w.U8(static_cast<uint8_t>(e.owner.size()));
    w.U8(static_cast<uint8_t>(e.group.size()));
    w.Bytes(e.owner.data(), e.owner.size());
    w.Bytes(e.group.data(), e.group.size());
    if (!e.xattrs.empty()) {
      w.U16(static_cast<uint16_t>(e.xattrs.size()));
      for (const auto& x : e.xattrs) {
        w.U8(static_cast<uint8_t>(x.first.size()));
        w.Bytes(x.first.data(), x.first.size());
        w.U16(static_cast<uint16_t>(x.second.size()));
        w.Bytes(x.second.data(), x.second.size());
      }
    }
  }
}

std::vector<unsigned char> EncodeItem(const Item& item) {
  std::vector<unsigned char> out;
  AppendItem(out, item);
  return out;
}

bool DecodeItem(const unsigned char* body, size_t length, bool maps, Item* out, std::string* why, bool refs) {
  ByteReader r(body, length);
  Item it;
  Entry& e = it.entry;
  e.index = r.U64();
  const uint8_t type = r.U8();
  const uint8_t flags = r.U8();
  e.mode = r.U32();
  e.mtimeSec = static_cast<int64_t>(r.U64());
  e.mtimeNsec = r.U32();
  e.size = r.U64();
  it.offset = r.U64();
  it.length = r.U64();
  const uint16_t pathLength = r.U16();
  const uint16_t targetLength = r.U16();
  e.extras = (flags & kItemExtras) != 0;
  it.mapped = (flags & kItemMap) != 0;
  if (!r.ok() || r.left() < size_t(pathLength) + targetLength) {
    *why = "malformed entry header";
    return false;
  }
  r.Text(&e.path, pathLength);
  r.Text(&e.target, targetLength);
  if (it.mapped) {
    if (!maps) {
      *why = "a map of extents in an archive that has none";
      return false;
    }
    it.span = r.U64();
    const uint16_t count = r.U16();
    if (!r.ok() || count > kMostExtents || r.left() < kExtentSize * count) {
      *why = "malformed map of extents";
      return false;
    }
    it.extents.resize(count);
    for (Extent& x : it.extents) {
      x.offset = r.U64();
      x.length = r.U64();
    }
  }
  if ((flags & kItemReference) != 0) {
    if (!refs) {
      *why = "a reference to another entry's content in an archive that has none";
      return false;
    }
    const uint16_t archive = r.U16();
    e.sameAs = r.U64();
    r.Bytes(e.sameDigest.data(), e.sameDigest.size());
    if (!r.ok() || archive != 0) {
      *why = !r.ok() ? "malformed entry header" : "a reference to another archive's content";
      return false;
    }
  }
  if (e.extras ? r.left() < kExtrasFixed : r.left() != 0) {
    *why = "malformed entry header";
    return false;
  }
  if (e.extras) {
    e.uid = r.U32();
    e.gid = r.U32();
    e.rdev = r.U64();
    const uint8_t ownerLength = r.U8();
    const uint8_t groupLength = r.U8();
    if (!r.ok() || r.left() < size_t(ownerLength) + groupLength) {
      *why = "malformed entry header";
      return false;
    }
    r.Text(&e.owner, ownerLength);
    r.Text(&e.group, groupLength);
    if (r.left() != 0) {
      const uint16_t count = r.U16();
      for (uint16_t i = 0; i < count && r.ok(); ++i) {
        std::pair<std::string, std::string> x;
        r.Text(&x.first, r.U8());
        r.Text(&x.second, r.U16());
        e.xattrs.push_back(std::move(x));
      }
      if (!r.ok() || r.left() != 0 || count == 0) {
        *why = "malformed entry header";
        return false;
      }
    }
  }
  if (!CheckItem(type, flags, maps, &it, why, refs)) return false;
  *out = std::move(it);
  return true;
}

bool CheckItem(uint8_t type, uint8_t flags, bool maps, Item* item, std::string* why, bool refs) {
  Item& it = *item;
  Entry& e = it.entry;
  bool namesGood = !e.path.empty() && e.path.size() <= kMaxPath && e.target.size() <= kMaxLinkTarget;
  if (e.extras) {
    namesGood = namesGood && e.owner.size() <= 0xFF && e.group.size() <= 0xFF && e.xattrs.size() <= 0xFFFF;
    for (const auto& x : e.xattrs) {
      namesGood = namesGood && !x.first.empty() && x.first.size() <= 0xFF && x.second.size() <= 0xFFFF;
    }
  }
  if (!namesGood) {
    *why = "malformed entry header";
    return false;
  }
  if (it.mapped && !maps) {
    *why = "a map of extents in an archive that has none";
    return false;
  }
  const bool reference = (flags & kItemReference) != 0;
  if (reference && !refs) {
    *why = "a reference to another entry's content in an archive that has none";
    return false;
  }
  // The content of an earlier file of at least one byte, itself storing none.
  if (reference != it.reference() || (reference && (type != uint8_t(EntryType::kFile) || it.mapped || e.size == 0 || it.offset != 0 ||
                    it.length != 0 || e.sameAs >= e.index))) {
    *why = "a bad reference to another entry's content";
    return false;
  }
  if (it.extents.size() > kMostExtents) {
    *why = "malformed map of extents";
    return false;
  }
  const bool plain = type == uint8_t(EntryType::kFile) || type == uint8_t(EntryType::kDirectory) ||
                     type == uint8_t(EntryType::kSymlink);
  const bool special = type == uint8_t(EntryType::kHardLink) || type == uint8_t(EntryType::kFifo) ||
                       type == uint8_t(EntryType::kCharDevice) || type == uint8_t(EntryType::kBlockDevice);
  if (!plain && !(special && e.extras)) {
    *why = "unknown entry type";
    return false;
  }
  e.type = static_cast<EntryType>(type);
  const bool linked = e.type == EntryType::kSymlink || e.type == EntryType::kHardLink;
  const bool device = e.type == EntryType::kCharDevice || e.type == EntryType::kBlockDevice;
  if ((flags & ~(kItemExtras | kItemMap | kItemReference)) != 0 || (e.mode & ~07777u) != 0 || e.mtimeNsec >= 1000000000u ||
      (e.type != EntryType::kFile && e.size != 0) || linked != !e.target.empty() ||
      (!device && e.rdev != 0) || e.size > (uint64_t(1) << 62) ||
      it.offset > e.size || it.range() > e.size - it.offset) {
    *why = "entry header out of range";
    return false;
  }
  if (it.mapped) {
    // Every extent within the range, after the one before it, not empty;
    // their lengths add up to the bytes stored.
    uint64_t end = 0, sum = 0;
    bool good = e.type == EntryType::kFile;
    for (const Extent& x : it.extents) {
      good = good && x.length != 0 && x.offset >= end && x.offset <= it.span && x.length <= it.span - x.offset;
      if (!good) break;
      end = x.offset + x.length;
      sum += x.length;
    }
    if (!good || sum != it.length) {
      *why = "bad map of extents";
      return false;
    }
  }
  return true;
}

void BoundExtents(std::vector<Extent>* extents, size_t most) {
  std::vector<Extent>& x = *extents;
  if (x.size() <= most || most == 0) return;
  // The holes by width, narrowest first (the earlier of equal ones first,
  // so the map depends on the extents alone); the narrowest are filled.
  std::vector<std::pair<uint64_t, size_t>> holes;
  holes.reserve(x.size() - 1);
  for (size_t i = 1; i < x.size(); ++i) holes.push_back({x[i].offset - (x[i - 1].offset + x[i - 1].length), i});
  const size_t fill = x.size() - most;
  std::nth_element(holes.begin(), holes.begin() + fill - 1, holes.end());
  std::vector<bool> filled(x.size(), false);
  for (size_t k = 0; k < fill; ++k) filled[holes[k].second] = true;
  std::vector<Extent> merged;
  merged.reserve(most);
  for (size_t i = 0; i < x.size(); ++i) {
    if (filled[i]) {
      merged.back().length = x[i].offset + x[i].length - merged.back().offset;
    } else {
      merged.push_back(x[i]);
    }
  }
  x.swap(merged);
}

Digest MarkItemDigest(const unsigned char* macKey, const Digest& whole, ItemMark mark) {
  if (mark == ItemMark::kWhole) return whole;
  Hasher h(macKey, mark == ItemMark::kUnread ? kUnreadItemLabel : kShortItemLabel);
  h.Update(whole.data(), whole.size());
  return h.Finish();
}

bool FindItemMark(const unsigned char* macKey, const Digest& whole, const Digest& stored, size_t n, ItemMark* mark) {
  for (ItemMark m : {ItemMark::kWhole, ItemMark::kUnread, ItemMark::kShort}) {
    Digest computed = MarkItemDigest(macKey, whole, m);
    std::fill(computed.begin() + std::ptrdiff_t(std::min(n, computed.size())), computed.end(), 0);
    if (SameDigest(computed, stored)) {
      *mark = m;
      return true;
    }
  }
  return false;
}

bool ItemFitsGroup(const Item& item, uint8_t kind, uint64_t groupBytes) {
  if (item.range() > groupBytes) return false;
  if (kind == kPart) return item.entry.size > groupBytes && !item.reference();
  if (kind == kRun) return item.offset == 0 && (item.range() == item.entry.size || item.reference());
  return true;
}

bool DecodeGroupItem(const unsigned char* p, size_t n, const Header& header, uint8_t kind, Item* out,
                     std::string* why) {
  if (!DecodeItem(p, n, (header.flags & kFlagSparseMaps) != 0, out, why, (header.flags & kFlagContentRefs) != 0)) {
    return false;
  }
  if (ItemFitsGroup(*out, kind, header.groupBytes())) return true;
  *why = "entry header out of range";
  return false;
}

size_t EncodePaddingTail(uint64_t padding, unsigned char out[kMostPaddingTail]) {
  unsigned char groups[kMostPaddingTail];
  size_t n = 0;
  do {
    groups[n++] = static_cast<unsigned char>(padding & 0x7F);
    padding >>= 7;
  } while (padding != 0);
  // The high group first, without the top bit; the rest after it with.
  for (size_t i = 0; i < n; ++i) out[i] = groups[n - 1 - i] | (i == 0 ? 0 : 0x80);
  return n;
}

bool DecodePaddingTail(const unsigned char* last, size_t n, uint64_t* padding) {
  uint64_t value = 0;
  for (size_t i = 0; i < n && i < kMostPaddingTail; ++i) {
    const unsigned char b = last[n - 1 - i];
    if (i == 9 && (b & 0x7E) != 0) return false;  // past 64 bits
    value |= uint64_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // The padding holds the bytes that tell its length.
      if (value < i + 1) return false;
      *padding = value;
      return true;
    }
  }
  return false;
}

uint64_t FileOffsetOfStored(const Item& item, uint64_t stored) {
  if (!item.mapped) return item.offset + stored;
  uint64_t before = 0;  // stored bytes of the extents before
  for (const Extent& x : item.extents) {
    if (stored < before + x.length) return item.offset + x.offset + (stored - before);
    before += x.length;
  }
  return item.offset + item.span;
}

}  // namespace format
}  // namespace qcpack_cli
