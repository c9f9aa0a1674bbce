#include "tools/qcpack/format1/format.h"

#include <cstring>

#include "tools/qcpack/base/bytes.h"

namespace qcpack_cli {
namespace format1 {

uint32_t MaxBody(uint8_t type) {
  switch (type) {
    case kArchiveHeader: return kArchiveHeaderSize;
    case kEntryBegin: return kEntryBeginFixed + kMaxPath + kMaxLinkTarget;
    case kPackedHeader: return kPackedHeaderSize;
    case kPackedData: return kMaxDataRecord;
    case kEntryEnd: return kEntryEndSize;
    case kFinal: return kFinalSize;
    default: return 0;
  }
}

uint32_t MinBody(uint8_t type) {
  switch (type) {
    case kEntryBegin: return kEntryBeginFixed + 1;
    case kPackedData: return 1;
    default: return MaxBody(type);
  }
}

std::vector<unsigned char> ArchiveHeader::EncodeCovered() const {
  std::vector<unsigned char> out;
  ByteWriter w(out);
  w.U16(version);
  w.U16(flags);
  w.U16(compression);
  w.U8(method);
  w.U8(static_cast<uint8_t>(level));
  w.U16(cipher);
  w.U8(kdf.log2N);
  w.U8(kdf.r);
  w.U8(kdf.p);
  w.U8(0);
  w.Bytes(salt, sizeof salt);
  return out;
}

bool ArchiveHeader::Decode(const unsigned char* body, size_t length, ArchiveHeader* out,
                           std::string* why) {
  ByteReader r(body, length);
  ArchiveHeader h;
  h.version = r.U16();
  if (r.ok() && h.version != kVersion) {
    *why = "archive format version " + std::to_string(h.version) + " is not supported (this is version " +
           std::to_string(kVersion) + ")";
    return false;
  }
  h.flags = r.U16();
  h.compression = r.U16();
  h.method = r.U8();
  h.level = static_cast<int8_t>(r.U8());
  h.cipher = r.U16();
  h.kdf.log2N = r.U8();
  h.kdf.r = r.U8();
  h.kdf.p = r.U8();
  const uint8_t reserved = r.U8();
  r.Bytes(h.salt, sizeof h.salt);
  r.Bytes(h.keyCheck.data(), h.keyCheck.size());
  if (!r.ok() || r.left() != 0 || reserved != 0) {
    *why = "the archive header is malformed";
    return false;
  }
  if ((h.flags & ~kKnownFlags) != 0) {
    *why = "the archive uses features this version does not know";
    return false;
  }
  if (h.encrypted() && (h.cipher == 0 || !KdfParamsAcceptable(h.kdf))) {
    *why = "the archive header's encryption settings are out of range";
    return false;
  }
  *out = h;
  return true;
}

KeyHeader KeyHeaderOf(const ArchiveHeader& header) {
  KeyHeader k;
  k.encrypted = header.encrypted();
  k.derivation = KeyHeader::Derivation::kText;
  std::memcpy(k.salt, header.salt, sizeof k.salt);
  k.kdf = header.kdf;
  k.checkLabel = kKeyCheckLabel;
  k.covered = header.EncodeCovered();
  k.keyCheck = header.keyCheck;
  return k;
}

bool DecodeEntryBegin(const unsigned char* body, size_t length, Entry* out, std::string* why) {
  ByteReader r(body, length);
  Entry e;
  e.index = r.U64();
  const uint8_t type = r.U8();
  const uint8_t reserved = r.U8();
  e.mode = r.U32();
  e.mtimeSec = static_cast<int64_t>(r.U64());
  e.mtimeNsec = r.U32();
  e.size = r.U64();
  const uint16_t pathLength = r.U16();
  const uint16_t targetLength = r.U16();
  if (!r.ok() || pathLength == 0 || pathLength > kMaxPath || targetLength > kMaxLinkTarget ||
      r.left() != size_t(pathLength) + targetLength) {
    *why = "malformed entry record";
    return false;
  }
  r.Text(&e.path, pathLength);
  r.Text(&e.target, targetLength);
  if (type != uint8_t(EntryType::kFile) && type != uint8_t(EntryType::kDirectory) &&
      type != uint8_t(EntryType::kSymlink)) {
    *why = "unknown entry type";
    return false;
  }
  e.type = static_cast<EntryType>(type);
  if (reserved != 0 || (e.mode & ~07777u) != 0 || e.mtimeNsec >= 1000000000u ||
      (e.type != EntryType::kFile && e.size != 0) ||
      (e.type == EntryType::kSymlink) != (targetLength != 0) || e.size > (uint64_t(1) << 62)) {
    *why = "entry record out of range";
    return false;
  }
  *out = std::move(e);
  return true;
}

std::vector<unsigned char> EntryEnd::Encode() const {
  std::vector<unsigned char> out;
  ByteWriter w(out);
  w.U64(index);
  w.U64(size);
  w.U64(packed);
  w.Bytes(content.data(), content.size());
  w.Bytes(records.data(), records.size());
  return out;
}

bool EntryEnd::Decode(const unsigned char* body, size_t length, EntryEnd* out) {
  ByteReader r(body, length);
  out->index = r.U64();
  out->size = r.U64();
  out->packed = r.U64();
  r.Bytes(out->content.data(), out->content.size());
  r.Bytes(out->records.data(), out->records.size());
  return r.ok() && r.left() == 0;
}

std::vector<unsigned char> Final::EncodeCovered() const {
  std::vector<unsigned char> out;
  ByteWriter w(out);
  w.U64(entries);
  w.U64(size);
  w.U64(packed);
  return out;
}

bool Final::Decode(const unsigned char* body, size_t length, Final* out) {
  ByteReader r(body, length);
  out->entries = r.U64();
  out->size = r.U64();
  out->packed = r.U64();
  r.Bytes(out->digest.data(), out->digest.size());
  return r.ok() && r.left() == 0;
}

const char* MethodName(uint8_t method) {
  switch (method) {
    case 1: return "zstd";
    case 2: return "lz4";
    default: return "stored";
  }
}

}  // namespace format1
}  // namespace qcpack_cli
