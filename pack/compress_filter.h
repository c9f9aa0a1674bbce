// QCCompressFilter: cuts each stream into frames and compresses them.
//
// Each frame goes on as one list: the engine's 24-byte frame header, then
// the frame's data (compressed bytes, or the plain bytes of a stored
// frame). A stream that fits in its first buffer and does not shrink by
// more than a frame header goes on unframed, as it came. While the host's
// throttle is on, every block becomes a stored frame without a copy.
#ifndef QCPACK_PACK_COMPRESS_FILTER_H_
#define QCPACK_PACK_COMPRESS_FILTER_H_

#include <cstdint>

#include "pack/codec_stage.h"
#include "qcpack/throttle.h"

class QCCompressFilter : public QCCodecStage<QCCompressTraits> {
 public:
  // Copies the engine's throttle pointer (not owned; may be null).
  explicit QCCompressFilter(QCPackEngine* owner);

  // Sends every frame of the list at once and empties the list; nothing
  // waits between calls. Each frame is reported to the engine before it
  // goes on (FramePiece, or UnframedPiece for the unframed form), which
  // sets the piece header and advances the frame header for it; the report
  // for the last one made from the stream's last list says so. The lists
  // handed on are this stage's and live for the call.
  // REQUIRES: BeginStream() for the current stream; the list's blocks stay
  // valid during the call; the next stage is done with each list when its
  // Data returns.
  void Data(QCDataBlockList* list) override;

 private:
  void SendThrottled(QCDataBlockList* list, bool lastList);
  // Encodes n plain bytes at plain (our gathered buffer, or the caller's
  // bytes in place) and sends them as a frame or unframed. last: the
  // piece ends the stream. Sets gathered to 0.
  void SendBuffer(unsigned char* plain, uint32_t n, bool last);
  // One frame: stored bytes at data that restore plain bytes.
  void SendFrame(unsigned char* data, uint32_t stored, uint32_t plain, bool last);
  void SendUnframed(QCDataBlockList* blocks, bool last);
  // Nothing of the current stream has gone out yet and n bytes are all of it.
  bool IsWholeStream(uint64_t n) const;

  const QDataThrottle* throttle = nullptr;
};

#endif  // QCPACK_PACK_COMPRESS_FILTER_H_
