// QCUnpackEngine: the one state machine of the unpacking side.
//
// Every input the host gives (a header, bytes, a reset, the end of input)
// is one transition of the stream state below, decided here and nowhere
// else. For each stream the engine builds a chain of stages from its first
// header and drives the stream's bytes through it; the stages report what
// they find (damage, a piece still half read) and never change the state
// themselves.
//
//   phase            header of a       later piece of the   "CSUM" header      bytes
//                    new stream        stream under way
//   kIdle            open              stray (reported)     checksum stream    dropped
//   kBetweenStreams  open              stray (reported)     checksum stream    stray (reported)
//   kInStream        end it, open      next piece; a        end it, checksum   through the chain
//                                      closing header ends  stream
//                                      it as flushed
//   kDiscarding      open              dropped              its own: dropped   dropped
//   kChecksumStream  compare, open     compare, stray       compare, checksum  stored value
//   kStray           open              stray                checksum stream    dropped
//
// The closing header of a framed stream (it announces nothing and carries
// the end marking) opens no stream, marked as a first piece or not.
//
// A stream ends well (its "CSUM" stream, the next stream, a closing header
// or the end of input finds it whole) or is cut short: a piece or frame
// half read, a stream in pieces whose end never came, a length record not
// whole, bytes missing at the end of input. A stream cut short is reported
// with one marker and verified no further. Reset abandons whatever is under
// way, framed streams included, and reports nothing: the host asked for it.
#ifndef QCPACK_UNPACK_UNPACK_ENGINE_H_
#define QCPACK_UNPACK_UNPACK_ENGINE_H_

#include <cstdint>
#include <memory>

#include "qcpack/stream.h"
#include "qcpack/unpacker.h"
#include "records/byte_gather.h"
#include "records/length_record.h"
#include "records/object_list.h"
#include "unpack/verify_group.h"

class QCDecryptFilter;
class QCDecompressFilter;
class QCChecksumVerifyFilter;
class QCFrameReader;
class QCStoredChecksumFilter;
class QCUnpackOutputFilter;
class QCUnpackFilter;

enum class QCStreamPhase {
  kIdle,            // nothing under way: new, after a reset or the end of input
  kBetweenStreams,  // the last stream ended; a header must come next
  kInStream,        // a stream's bytes are arriving, maybe in pieces
  kDiscarding,      // the stream under way was reported damaged
  kChecksumStream,  // a "CSUM" stream's stored value is arriving
  kStray,           // input of no stream was reported; dropped until a header
};

class QCUnpackEngine {
 public:
  QCUnpackEngine();
  QCUnpackEngine(const QCUnpackEngine&) = delete;
  QCUnpackEngine& operator=(const QCUnpackEngine&) = delete;
  ~QCUnpackEngine();

  // REQUIRES: owner outlives the engine. Returns 0.
  int Init(QCStreamUnpacker* owner);

  // The host's inputs. A header is copied; bytes are read during the call.
  void Header(const QC_STREAM* header);
  void Data(unsigned char* data, unsigned long length);
  void Reset();
  void EndOfInput();
  // The unpacker's own key ring for its ciphers (0: the process-wide one),
  // from the next stream on.
  void UseKeyRing(long handle);

  // For the stages of the current chain, during a call the engine made.
  // Restored bytes of the stream under way (the output stage).
  void DeliverData(unsigned char* data, unsigned long length);
  // Damage of the stream under way; the first marker of a stream goes to
  // the host, the rest of the stream is dropped.
  void Damage(const QC_STREAM* marker);
  // What the marker of the next Damage stands for, when not damage (the
  // decryption stage found no key for a piece).
  void NextMarkerCause(QCMarkerCause cause) { nextMarkerCause = cause; }
  QCMarkerCause LastMarkerCause() const { return lastMarkerCause; }
  // The whole restored length of the framed stream under way (the frame
  // reader, at its first frame).
  void PresetStreamLength(uint64_t length);
  // The stream under way was reported damaged: stages stop their work.
  bool StreamDamaged() const {
    return phase == QCStreamPhase::kDiscarding || phase == QCStreamPhase::kStray;
  }
  QCStreamPhase Phase() const { return phase; }

 private:
  // How the stream under way comes to its end.
  enum class Ending { kChecksumFollows, kNextStream, kFlushed, kEndOfInput };

  void OpenStream(const QC_STREAM* header);
  void ContinueStream(const QC_STREAM* header);
  void OpenChecksumStream(const QC_STREAM* header);
  void FinishChecksumStream();
  // Ends what is under way; a stream cut short is reported.
  void LeaveStream(Ending how);
  // The stage bit of a stream that did not end whole, or 0 when it did.
  uint16_t CutShortBit(Ending how) const;
  void StoredMarker(const QC_STREAM* header);
  // A header that says it is sealed and whose check fails.
  void BadSealedHeader(const QC_STREAM* header);
  // Input of no stream: an identifier-only header, then a marker.
  void ReportStray(uint32_t streamId);
  // A marker about the last stream, after a header holding its identifier
  // when the host has seen nothing of it.
  void MarkLastStream(const QC_STREAM* marker, QCMarkerCause cause = QC_MARKER_DAMAGE);
  // The stream's own header, as the stages left it, to the host.
  void ShowOwnHeader();
  // Whatever header of the stream the host has not seen yet, when it ends.
  void ShowStreamHeader();
  void Feed(unsigned char* data, uint64_t length);
  void BuildChain(const QC_STREAM& header, bool checksumStream);
  QCUnpackFilter* FirstStage() const;
  bool ChainHoldsPartialPiece(bool framesToo) const;
  bool DecryptsInChain() const;

  QCStreamUnpacker* owner = nullptr;
  QCStreamPhase phase = QCStreamPhase::kIdle;
  QObjectList filters;  // links the current chain; owns nothing
  QC_STREAM currentHeader;  // the piece header the chain reads and rewrites

  // The stream under way (or the last one), its identifier and what the
  // host was shown of it; the layout fields below also serve a "CSUM"
  // stream while it is under way.
  uint32_t streamId = 0;
  bool framed = false;
  bool piecewise = false;     // its first header had MEDIA_VARIABLE
  bool tails = false;         // pieces or frames may follow without a header
  bool variableOpen = false;  // piece headers may follow (the last one had MEDIA_VARIABLE)
  bool endMarked = false;     // the stream's last pieces have begun
  uint64_t bytesLeft = 0;     // announced by the current header, not yet come
  // The stream's "CSUM" stream is still to be dropped with it.
  bool discardTakesChecksum = false;

  // What the host has been shown of the stream.
  bool headerShown = false;
  bool lengthPending = false;  // a header with the embedded length comes first
  bool ownHeaderFirst = false; // the stream's own header goes before it
  uint64_t presetLength = 0;
  QCByteGather<QCLengthRecord::kSize> lengthRecord;
  QC_STREAM lengthHeader;

  QCVerifyGroup verifyGroup;

  QCMarkerCause nextMarkerCause = QC_MARKER_DAMAGE;
  QCMarkerCause lastMarkerCause = QC_MARKER_DAMAGE;  // of the last marker the host was given

  std::unique_ptr<QCChecksumVerifyFilter> verifyFilter;
  std::unique_ptr<QCDecryptFilter> decryptFilter;
  std::unique_ptr<QCFrameReader> frameReader;
  std::unique_ptr<QCDecompressFilter> decompressFilter;
  std::unique_ptr<QCStoredChecksumFilter> storedChecksumFilter;
  std::unique_ptr<QCUnpackOutputFilter> outputFilter;
};

#endif  // QCPACK_UNPACK_UNPACK_ENGINE_H_
