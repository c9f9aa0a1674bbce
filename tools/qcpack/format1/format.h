// Archive format 1, which this tool reads and no longer writes: the magic,
// the bodies of the records it added around what the packer handed out,
// entry by entry, and what format 1 alone holds them to. The framing and
// the packed records are those of format 2 (format/framing.h).
// docs/archive-format.md describes every byte.
#ifndef QCPACK_TOOLS_FORMAT1_FORMAT_H_
#define QCPACK_TOOLS_FORMAT1_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format/framing.h"

namespace qcpack_cli {
namespace format1 {

constexpr unsigned char kMagic[8] = {0x89, 'Q', 'C', 'P', 'A', 'C', 'K', '\n'};
constexpr uint16_t kVersion = 1;

// Framed as format 2 frames its records.
using format::AppendRecord;
using format::CipherName;
using format::kFlagCompressed;
using format::kFlagEncrypted;
using format::kFrameHead;
using format::kFrameOverhead;
using format::kFrameTail;
using format::kMaxDataRecord;
using format::kMaxLinkTarget;
using format::kMaxPath;
using format::kPackedHeaderSize;

enum RecordType : uint8_t {
  kArchiveHeader = 'A',
  kEntryBegin = 'E',
  kPackedHeader = format::kPackedHeader,
  kPackedData = format::kPackedData,
  kEntryEnd = 'e',
  kFinal = 'Z',
};

constexpr size_t kArchiveHeaderSize = 62;
constexpr size_t kEntryBeginFixed = 38;
constexpr size_t kEntryEndSize = 88;
constexpr size_t kFinalSize = 56;

// The largest body a record of this type may have; 0 for an unknown type.
uint32_t MaxBody(uint8_t type);
// The smallest body a record of this type may have.
uint32_t MinBody(uint8_t type);

// The flags of a format-1 header.
constexpr uint16_t kKnownFlags = kFlagCompressed | kFlagEncrypted;

struct ArchiveHeader {
  uint16_t version = kVersion;
  uint16_t flags = 0;
  uint16_t compression = 0;  // 0 or the framed codec's number
  uint8_t method = 0;        // 0 none, 1 zstd, 2 LZ4
  int8_t level = 0;
  uint16_t cipher = 0;  // 0 none, 1 AES-256-GCM, 2 ChaCha20-Poly1305
  KdfParams kdf{};
  unsigned char salt[16] = {};
  Digest keyCheck{};

  bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
  // The body without the key check: what the key check covers.
  std::vector<unsigned char> EncodeCovered() const;
  // False with a reason for a body this version cannot read.
  static bool Decode(const unsigned char* body, size_t length, ArchiveHeader* out, std::string* why);
};
// What the header says of the key, for opening it and for its check.
KeyHeader KeyHeaderOf(const ArchiveHeader& header);

bool DecodeEntryBegin(const unsigned char* body, size_t length, Entry* out, std::string* why);

struct EntryEnd {
  uint64_t index = 0;
  uint64_t size = 0;    // content bytes
  uint64_t packed = 0;  // bytes of the entry's data records
  Digest content{};     // of the content
  Digest records{};     // of the entry's records from its entry record on
  std::vector<unsigned char> Encode() const;  // what the archive's digest covers
  static bool Decode(const unsigned char* body, size_t length, EntryEnd* out);
};

struct Final {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t packed = 0;
  Digest digest{};
  std::vector<unsigned char> EncodeCovered() const;  // the first 24 bytes
  static bool Decode(const unsigned char* body, size_t length, Final* out);
};

// Labels of the digests.
constexpr const char* kKeyCheckLabel = "qcpack key check";
constexpr const char* kRecordsLabel = "qcpack entry records";
constexpr const char* kContentLabel = "qcpack entry content";
constexpr const char* kFinalLabel = "qcpack archive";

// The name of a format-1 header's method byte, for listings.
const char* MethodName(uint8_t method);

}  // namespace format1
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_FORMAT1_FORMAT_H_
