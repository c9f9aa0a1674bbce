// QCPackEngine: builds the chain of pack stages and drives streams through
// it on behalf of a QCStreamPacker.
#ifndef QCPACK_PACK_PACK_ENGINE_H_
#define QCPACK_PACK_PACK_ENGINE_H_

#include <cstdint>

#include "qcpack/packer.h"
#include "qcpack/qstring.h"
#include "qcpack/stream.h"
#include "records/frame_header.h"
#include "records/object_list.h"

class QCPackFilter;

class QCPackEngine {
 public:
  QCPackEngine();
  QCPackEngine(const QCPackEngine&) = delete;
  QCPackEngine& operator=(const QCPackEngine&) = delete;
  // Deletes the stages; the key text is wiped with the string.
  ~QCPackEngine();

  // Stores the arguments and builds the chain. 0 = ready; 1 or 2 = the
  // compression or the encryption stage could not be set up.
  // REQUIRES: called once, right after construction. "*owner" and
  // "*throttle" (may be null) must outlive the engine; the key text is
  // copied.
  int Init(QCStreamPacker* owner, unsigned short compression, unsigned short encryption,
           const QString& keyText, const QDataThrottle* throttle);

  // Begins a stream: copies "*header" (it stays the caller's) and resets
  // the count of overfed bytes. A stream of length 0 goes out as its
  // header alone, at once, and takes no bytes.
  // REQUIRES: Init() returned 0.
  void Start(QC_STREAM* header);
  // Bytes of the current stream, read in place during the call. Only the
  // bytes the stream still expects are packed: the Add that reaches the
  // header's streamLength ends the stream, and what lies beyond it, like
  // every Add before the first Start or after the stream ended (by length
  // or by FlushStream), is dropped and counted in OverfedBytes().
  // REQUIRES: Init() returned 0.
  void Add(unsigned char* data, unsigned long length);
  // Ends the current stream at the output stage: at most one header, no
  // bytes, no checksum stream. Ignored before the first Start.
  // REQUIRES: Init() returned 0.
  void FlushStream();
  // Bytes Add refused since the current stream's Start (before the first
  // Start: since Init).
  uint64_t OverfedBytes() const { return overfed; }
  // Every header emitted from now on is sealed (MEDIA_SEALED and its
  // headerChecksum over the record as emitted).
  void SealHeaders(bool on) { sealHeaders = on; }

  // Hands a header to the host, then clears the bits that go out on a
  // stream's first header only: MEDIA_EMBEDDED_LENGTH and firstPiece.
  // "*header" stays the caller's; the host sees it only during the call.
  void EmitHeader(QC_STREAM* header);
  // Hands bytes to the host; they stay the caller's and are read during
  // the call only.
  void EmitData(unsigned char* data, unsigned long length);

  // Frames sent for the current stream; unlike the frame header's 8-bit
  // frame number it never wraps, so 0 always means none yet.
  uint64_t FramesSent() const { return framesSent; }
  void CountFrame() { ++framesSent; }
  // A header of the current stream has gone to the host.
  bool PiecesEmitted() const { return piecesEmitted; }

  // The list now being handed to a stage is the current stream's last: its
  // last piece completes the stream's announced length. The engine sets it
  // for the list of the Add that completes the stream; a stage that cuts
  // the list it got into lists of its own sets it for each of them before
  // handing it on, true for the one that ends the stream only. Read by a
  // stage at the start of its Data; false outside a hand-off.
  bool LastListOfStream() const { return lastListOfStream; }
  void SetLastListOfStream(bool last) { lastListOfStream = last; }

  QCStreamPacker* owner = nullptr;
  uint16_t compressionId = 0;
  uint16_t encryptionId = 0;
  QString key;
  const QDataThrottle* throttle = nullptr;
  QObjectList filters;
  QC_STREAM currentHeader;
  QCFrameHeader frameHeader;
  uint64_t bytesLeft = 0;

 private:
  int BuildFilters();
  // Marks the header of a variable stream whose last piece is coming.
  void MarkEnd();
  QCPackFilter* FirstStage() const;
  QCPackFilter* LastStage() const;

  uint64_t framesSent = 0;
  bool piecesEmitted = false;  // a header of the current stream went out
  bool started = false;        // a Start has been made since Init
  bool lastListOfStream = false;
  uint64_t overfed = 0;        // bytes refused since the current Start
  bool sealHeaders = false;
};

#endif  // QCPACK_PACK_PACK_ENGINE_H_
