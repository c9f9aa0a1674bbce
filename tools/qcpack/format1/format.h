// Archive format 1, which this tool reads and no longer writes: magic,
// record framing and the bodies of the records it added around what the
// packer handed out. docs/archive-format.md describes every byte.
#ifndef QCPACK_TOOLS_FORMAT_H_
#define QCPACK_TOOLS_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/base/entry.h"

namespace qcpack_cli {
namespace format1 {

constexpr unsigned char kMagic[8] = {0x89, 'Q', 'C', 'P', 'A', 'C', 'K', '\n'};
constexpr uint16_t kVersion = 1;

// Record framing: type (1), body length (4), body, CRC-32C (4) of all before it.
constexpr size_t kFrameHead = 5;
constexpr size_t kFrameTail = 4;
constexpr size_t kFrameOverhead = kFrameHead + kFrameTail;

enum RecordType : uint8_t {
  kArchiveHeader = 'A',
  kEntryBegin = 'E',
  kPackedHeader = 'h',
  kPackedData = 'd',
  kEntryEnd = 'e',
  kFinal = 'Z',
};

constexpr uint32_t kMaxDataRecord = 1u << 20;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxLinkTarget = 4096;
constexpr size_t kArchiveHeaderSize = 62;
constexpr size_t kEntryBeginFixed = 38;
constexpr size_t kPackedHeaderSize = 23;
constexpr size_t kEntryEndSize = 88;
constexpr size_t kFinalSize = 56;

// The largest body a record of this type may have; 0 for an unknown type.
uint32_t MaxBody(uint8_t type);
// The smallest body a record of this type may have.
uint32_t MinBody(uint8_t type);

// Appends one framed record.
void AppendRecord(std::vector<unsigned char>& out, uint8_t type, const unsigned char* body,
                  size_t length);

// A data record being filled at the end of a chunk of records; *open is
// where it starts, or SIZE_MAX when none is open. Fill takes bytes off the
// front of (*data, *length) into it, opening one where none is, and returns
// true when it is full; Seal writes its length and CRC and returns where it
// starts (SIZE_MAX when none was open).
bool FillDataRecord(std::vector<unsigned char>& chunk, size_t* open, const unsigned char** data,
                    size_t* length);
size_t SealDataRecord(std::vector<unsigned char>& chunk, size_t* open);

// Archive flags.
constexpr uint16_t kFlagCompressed = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0002;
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

// Names for display.
const char* MethodName(uint8_t method);
const char* CipherName(uint16_t cipher);

}  // namespace format1
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_FORMAT_H_
