#include "tools/qcpack/format/framing.h"

#include <algorithm>
#include <cstring>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/crc32c.h"

namespace qcpack_cli {
namespace format {

bool FrameCrcMatches(const unsigned char* frame, uint32_t length) {
  return Crc32c(0, frame, kFrameHead + length) == Load32(frame + kFrameHead + length);
}

static_assert(kPackedHeaderSize == QC_STREAM::kRecordSize + 1, "a packed header is the record and one byte");

std::array<unsigned char, kPackedHeaderSize> EncodePackedHeader(const QC_STREAM& header) {
  std::array<unsigned char, kPackedHeaderSize> body{};
  header.WriteRecord(body.data());
  body[QC_STREAM::kRecordSize] = header.firstPiece != 0 ? 1 : 0;
  return body;
}

void AppendRecord(std::vector<unsigned char>& out, uint8_t type, const unsigned char* body,
                  size_t length) {
  const size_t at = out.size();
  out.resize(at + kFrameOverhead + length);
  unsigned char* p = out.data() + at;
  p[0] = type;
  Store32(p + 1, static_cast<uint32_t>(length));
  if (length != 0) std::memcpy(p + kFrameHead, body, length);
  Store32(p + kFrameHead + length, Crc32c(0, p, kFrameHead + length));
}

bool FillDataRecord(std::vector<unsigned char>& chunk, size_t* open, const unsigned char** data,
                    size_t* length) {
  if (*open == SIZE_MAX) {
    *open = chunk.size();
    chunk.resize(chunk.size() + kFrameHead);
    chunk[*open] = kPackedData;
  }
  const size_t filled = chunk.size() - *open - kFrameHead;
  const size_t k = std::min<size_t>(*length, kMaxDataRecord - filled);
  chunk.insert(chunk.end(), *data, *data + k);
  *data += k;
  *length -= k;
  return filled + k == kMaxDataRecord;
}

size_t SealDataRecord(std::vector<unsigned char>& chunk, size_t* open) {
  const size_t start = *open;
  if (start == SIZE_MAX) return SIZE_MAX;
  *open = SIZE_MAX;
  const size_t body = chunk.size() - start - kFrameHead;
  Store32(chunk.data() + start + 1, static_cast<uint32_t>(body));
  const uint32_t crc = Crc32c(0, chunk.data() + start, chunk.size() - start);
  chunk.resize(chunk.size() + kFrameTail);
  Store32(chunk.data() + chunk.size() - kFrameTail, crc);
  return start;
}

const char* CipherName(uint16_t cipher) {
  switch (cipher) {
    case 0: return "-";
    case 1: return "aes-256-gcm";
    case 2: return "chacha20-poly1305";
    case 3: return "recipients-aes";
    case 4: return "recipients-chacha";
    default: return "unknown";
  }
}

}  // namespace format
}  // namespace qcpack_cli
