// QCPackEngine: builds the chain of pack stages and drives streams through
// it on behalf of a QCStreamPacker, which owns it. The engine owns its
// stages (made once, at Init) and its copy of the key text.
//
// The engine holds the state of the stream being packed: the piece header
// (the header the host sees ahead of the next piece), the frame header,
// the bytes still expected, the frames sent, whether a header of the
// stream has gone out. Stages read it through the const calls below and
// report what they are about to hand on; each change to that state is made
// here, by the operation in the table, and nowhere else:
//
//   operation             by           the piece header             other state
//   Start                 host         the host's record; with a    frame header
//                                      codec MEDIA_VARIABLE, +24,   set from it,
//                                      the chain's algorithms       counts cleared
//   StreamChecksummed     checksum     MEDIA_CHECKSUMMED
//   FramePiece            compression  MEDIA_COMPRESSED, 24 + size  frame header
//                                                                   advanced, counted
//   UnframedPiece         compression  no MEDIA_COMPRESSED, no
//                                      algorithm, stream's length
//   EncryptedPiece        encryption   MEDIA_ENCRYPTED, 4 + count
//   WithheldPiece         encryption   MEDIA_ENCRYPTED, 0
//   end marking (Add of   engine       headerChecksum; no MEDIA_VARIABLE
//   the last bytes,                    (no frame yet) or MEDIA_VARIABLE_END;
//   FlushStream)                       a flush: length 0, closing bits
//   EmitPieceHeaderIfDue  output       sealed when asked; after it  a header went out
//                                      no MEDIA_EMBEDDED_LENGTH,
//                                      no firstPiece
//
// A report describes the list the stage hands on next: the stage makes it
// just before that hand-off, so every later stage and the host see the
// piece header as it stands for that list.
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

  // ---- The host's operations, through QCStreamPacker ----------------------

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

  // ---- What the stages read -----------------------------------------------
  // Valid from Init() to the engine's destruction.

  uint16_t CompressionId() const { return compressionId; }
  uint16_t EncryptionId() const { return encryptionId; }
  // The engine's copy of the key text; the encryption stage hands it to
  // its plug-in at set-up and keeps no copy.
  const QString& KeyText() const { return key; }
  // The host's throttle, or null; not owned.
  const QDataThrottle* Throttle() const { return throttle; }

  // The header the host sees ahead of the next piece, as the stages'
  // reports have left it.
  const QC_STREAM& PieceHeader() const { return currentHeader; }
  // The current stream's frame header, as the last FramePiece left it.
  const QCFrameHeader& FrameHeader() const { return frameHeader; }
  // Frames sent for the current stream; unlike the frame header's 8-bit
  // frame number it never wraps, so 0 always means none yet.
  uint64_t FramesSent() const { return framesSent; }
  // A header of the current stream has gone to the host.
  bool PiecesEmitted() const { return piecesEmitted; }
  // The list now being handed to a stage is the current stream's last: its
  // last piece completes the stream's announced length. The engine sets it
  // for the list of the Add that completes the stream, and a piece report
  // sets it for the list that follows the report. Read by a stage at the
  // start of its Data; false outside a hand-off.
  bool LastListOfStream() const { return lastListOfStream; }

  // ---- What the stages report ---------------------------------------------
  // Each is made during a call the engine made into the chain, for the
  // stream under way (REQUIRES: BeginStream() for it), just before the
  // stage hands on the list it describes.

  // The checksum stage checksums this stream; called from its BeginStream.
  void StreamChecksummed();
  // The next list is one frame: its frame header, then storedSize bytes
  // that restore plainSize bytes (storedSize == plainSize: stored as they
  // are). Advances the frame header and counts the frame. endsStream: the
  // list is the stream's last. Returns the frame header's 24 bytes, to go
  // first in the list; they are the engine's and stay valid until the
  // next FramePiece or Start.
  // REQUIRES: storedSize <= 0xFFFFFFFF - 24.
  unsigned char* FramePiece(uint32_t storedSize, uint32_t plainSize, bool endsStream);
  // The next list is the whole stream, length bytes sent as they came,
  // without a frame header.
  // REQUIRES: no frame of the stream has been sent (FramesSent() == 0).
  void UnframedPiece(uint64_t length, bool endsStream);
  // The next list is a length-prefixed piece of length bytes in all: its
  // count, then the encrypted bytes.
  void EncryptedPiece(uint32_t length, bool endsStream);
  // The next list is empty and goes in place of a piece that could not be
  // encrypted, so that a header of the stream precedes the marker that
  // reports the loss.
  void WithheldPiece();
  // A list is about to reach the host (an empty one from a flush
  // included): sends the piece header ahead of it when one is due, that is
  // when none of the stream has gone out yet, or before every list while
  // the stream is variable. Called by the output stage only.
  void EmitPieceHeaderIfDue();

  // Hands a header of the stage's own (a "CSUM" stream's, a "CRPT"
  // marker) to the host, sealed when asked, then clears the bits that go
  // out on a first header only: MEDIA_EMBEDDED_LENGTH and firstPiece.
  // "*header" stays the caller's; the host sees it only during the call.
  void EmitHeader(QC_STREAM* header);
  // Hands bytes to the host; they stay the caller's and are read during
  // the call only.
  void EmitData(unsigned char* data, unsigned long length);

 private:
  int BuildFilters();
  // Marks the header of a variable stream whose last piece is coming.
  void MarkEnd();
  // The piece header to the host; a header of the stream has gone out.
  void EmitPieceHeader();
  QCPackFilter* FirstStage() const;
  QCPackFilter* LastStage() const;

  QCStreamPacker* owner = nullptr;  // not owned
  uint16_t compressionId = 0;       // 0: no compression stage
  uint16_t encryptionId = 0;        // 0: no encryption stage
  QString key;
  const QDataThrottle* throttle = nullptr;  // not owned; may be null
  QObjectList filters;  // the stages in the order data flows; owned

  // The stream under way (or the last one).
  QC_STREAM currentHeader;    // the piece header (see the table above)
  QCFrameHeader frameHeader;  // set at Start, advanced by FramePiece
  uint64_t bytesLeft = 0;     // bytes of the stream Add still expects
  uint64_t framesSent = 0;
  bool piecesEmitted = false;  // a header of the current stream went out
  bool started = false;        // a Start has been made since Init
  bool lastListOfStream = false;
  uint64_t overfed = 0;        // bytes refused since the current Start
  bool sealHeaders = false;
};

// ---- The stages' reports, made per piece: here, so that they cost no call.

inline void QCPackEngine::StreamChecksummed() {
  currentHeader.mediaAttributes |= MEDIA_CHECKSUMMED;
}

inline unsigned char* QCPackEngine::FramePiece(uint32_t storedSize, uint32_t plainSize,
                                               bool endsStream) {
  frameHeader.NextFrame(storedSize, plainSize);
  ++framesSent;
  currentHeader.mediaAttributes |= MEDIA_COMPRESSED;
  currentHeader.streamLength = uint32_t(QCFrameHeader::kSize + storedSize);
  lastListOfStream = endsStream;
  return frameHeader.Bytes();
}

inline void QCPackEngine::UnframedPiece(uint64_t length, bool endsStream) {
  currentHeader.mediaAttributes &= ~MEDIA_COMPRESSED;
  currentHeader.compressionAlgorithm = 0;
  currentHeader.streamLength = length;
  lastListOfStream = endsStream;
}

inline void QCPackEngine::EncryptedPiece(uint32_t length, bool endsStream) {
  currentHeader.mediaAttributes |= MEDIA_ENCRYPTED;
  currentHeader.streamLength = length;
  lastListOfStream = endsStream;
}

inline void QCPackEngine::WithheldPiece() {
  currentHeader.mediaAttributes |= MEDIA_ENCRYPTED;
  currentHeader.streamLength = 0;
}

inline void QCPackEngine::EmitPieceHeaderIfDue() {
  if (!piecesEmitted || (currentHeader.mediaAttributes & MEDIA_VARIABLE)) EmitPieceHeader();
}

#endif  // QCPACK_PACK_PACK_ENGINE_H_
