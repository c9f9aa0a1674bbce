/*
 * Feeds framed records from memory to a library unpacker, and turns a marker header into the words
 * that say what failed. Headers and data go in buffer order, each shown to its callback, if there
 * is one, before the unpacker gets it.
 */
#include "tools/qcpack/restore/record_replay.h"

#include <algorithm>
#include <cstddef>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/format/framing.h"

namespace qcpack_cli {

void ReplayRecords(QCStreamUnpacker& unpacker, std::vector<unsigned char>& records, const HeaderSeen& onHeader,
                   const PieceSeen& onPiece, const ReplayDone& stop) {
  // A codec frame or two at a time, when the reader may stop.
  constexpr uint32_t kSlice = 64u << 10;
  unsigned char* p = records.data();
  unsigned char* end = p + records.size();
  while (end - p >= ptrdiff_t(format::kFrameOverhead)) {
    if (stop && stop()) return;
    const uint8_t type = p[0];
    const uint32_t length = Load32(p + 1);
    unsigned char* body = p + format::kFrameHead;
    // The length comes from the data, so it is held against the bytes left before the body is
    // read; a cut frame ends the replay silently.
    if (size_t(end - body) < size_t(length) + format::kFrameTail) break;
    if (type == format::kPackedHeader && length == format::kPackedHeaderSize) {
      QC_STREAM header;
      header.ReadRecord(body);
      header.firstPiece = body[QC_STREAM::kRecordSize] != 0 ? 1 : 0;
      if (onHeader) onHeader(header);
      unpacker.PackedData(&header);
    } else if (type == format::kPackedData) {
      if (onPiece) onPiece(body, length);
      if (!stop) {
        unpacker.PackedData(body, length);
      } else {
        // Asks stop before each slice: a piece of 150 KiB goes as 64, 64 and 22.
        for (uint32_t at = 0; at < length && !stop(); at += kSlice) {
          unpacker.PackedData(body + at, std::min(kSlice, length - at));
        }
      }
    }
    p = body + length + format::kFrameTail;
  }
}

uint16_t MarkerOf(const QC_STREAM& header) {
  if (header.streamId != QC_STREAM_ID_CRPT) return 0;
  const uint16_t bits = header.mediaAttributes & (MEDIA_CHECKSUMMED | MEDIA_COMPRESSED | MEDIA_ENCRYPTED);
  // 0 means no marker, so a marker with none of the three bits still needs a nonzero value.
  return bits != 0 ? bits : static_cast<uint16_t>(MEDIA_CHECKSUMMED);
}

std::string MarkerText(uint16_t marker) {
  switch (marker) {
    case MEDIA_COMPRESSED: return "decompression failed";
    case MEDIA_ENCRYPTED: return "decryption failed";
    // Also reached when several bits are set, since each case matches one bit alone.
    default: return "checksum mismatch";
  }
}

}  // namespace qcpack_cli
