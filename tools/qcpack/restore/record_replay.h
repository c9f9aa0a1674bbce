// What both formats do alike with a stream's packed records: replay them
// into a library unpacker, and read what a marker stream says of the
// stream it stands for.
#ifndef QCPACK_TOOLS_RESTORE_RECORD_REPLAY_H_
#define QCPACK_TOOLS_RESTORE_RECORD_REPLAY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <qcpack/qcpack.h>

namespace qcpack_cli {

// Sees a piece header ('h') or a piece's bytes ('d') before the unpacker does.
using HeaderSeen = std::function<void(const QC_STREAM& header)>;
using PieceSeen = std::function<void(const unsigned char* body, uint32_t length)>;

// Replays the framed records into the unpacker as the library takes them:
// each piece header with its first-piece flag, each piece's bytes whole;
// other records are passed over, and a record cut short ends the replay.
// REQUIRES: records holds whole frames (their CRCs checked by the reader).
// stop: asked between records and between slices of a piece's bytes (the
// unpacker takes a run of bytes cut anywhere): when it says so, the rest
// is not replayed, so nothing past what the reader needs is decoded.
using ReplayDone = std::function<bool()>;
void ReplayRecords(QCStreamUnpacker& unpacker, std::vector<unsigned char>& records,
                   const HeaderSeen& onHeader = nullptr, const PieceSeen& onPiece = nullptr,
                   const ReplayDone& stop = nullptr);

// The stages a "CRPT" marker's header says failed (checksummed when it
// names none); 0 for any other header.
uint16_t MarkerOf(const QC_STREAM& header);
// What a marker says of the stream it stands for.
std::string MarkerText(uint16_t marker);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RESTORE_RECORD_REPLAY_H_
