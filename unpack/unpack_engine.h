// QCUnpackEngine: builds a chain of unpack stages for every header and
// drives the stream's bytes through it to the host's callbacks.
#ifndef QCPACK_UNPACK_UNPACK_ENGINE_H_
#define QCPACK_UNPACK_UNPACK_ENGINE_H_

#include <cstdint>
#include <memory>

#include "qcpack/stream.h"
#include "qcpack/unpacker.h"
#include "records/length_record.h"
#include "records/object_list.h"

class QCDecryptFilter;
class QCDecompressFilter;
class QCChecksumVerifyFilter;
class QCUnpackOutputFilter;
class QCUnpackFilter;

class QCUnpackEngine {
 public:
  QCUnpackEngine();
  QCUnpackEngine(const QCUnpackEngine&) = delete;
  QCUnpackEngine& operator=(const QCUnpackEngine&) = delete;
  ~QCUnpackEngine();

  int Init(QCStreamUnpacker* owner);
  // Back to the state between streams.
  void Reset();
  // The packed input has ended.
  void EndOfInput() {}
  // A packed header; copied.
  // fromHost: the header comes from the host, not from the frame reader.
  void Header(QC_STREAM* header, bool fromHost = false);
  // Packed bytes of the current stream; read during the call only.
  void Data(unsigned char* data, unsigned long length);

  // Hands a header to the host unless it must be held back: piece headers
  // after a variable stream's first, and a first piece whose length is
  // embedded (its length header goes instead).
  void DeliverHeader(QC_STREAM* header);
  // Hands bytes to the host, taking a pending embedded length first.
  void DeliverData(unsigned char* data, unsigned long length);

  // Damage found outside the chain, in the current stream: delivered as
  // the chain's stages deliver theirs, and the rest of the stream dropped.
  void Corrupt(QC_STREAM* marker);
  // A stream begins outside the engine (at the frame reader). A stream cut
  // short before it took no checksum stream with it: forget its checksum.
  void BeginOutsideStream();
  // Makes sure the host has seen the stream a checksum marker is about.
  void ShowCheckedStream();
  // The checksum stage, which folds the raw bytes of framed streams.
  QCChecksumVerifyFilter* Verifier() const { return verifyFilter.get(); }

  int discarding = 0;
  QObjectList filters;
  QCStreamUnpacker* owner = nullptr;
  QC_STREAM currentHeader;
  QC_STREAM lengthHeader;
  uint64_t presetLength = 0;
  uint32_t lengthPending = 0;
  uint64_t bytesLeft = 0;
  int inVariableStream = 0;
  // The plain size that the current compressed frame must decode to, set
  // by the frame reader; 0 when the piece is not a frame.
  uint64_t expectedPlainLength = 0;
  // A header of the current stream (its own, its length header or an
  // identifier-only one) has reached the host.
  int streamHeaderSent = 0;

 private:
  void TrackVariableStream(const QC_STREAM* header);
  void BuildFilterList();
  QCUnpackFilter* FirstStage() const;
  void DiscardOff();
  // A decoding stage of the current chain holds part of a piece.
  bool PieceLeftOpen() const;

  std::unique_ptr<QCDecryptFilter> decryptFilter;
  std::unique_ptr<QCDecompressFilter> decompressFilter;
  std::unique_ptr<QCChecksumVerifyFilter> verifyFilter;
  std::unique_ptr<QCUnpackOutputFilter> outputFilter;

  // A length record split over calls is gathered here.
  QCLengthRecord lengthRecord;
  uint32_t lengthRecordFill = 0;
  // Set by Reset until the next header.
  int awaitingHeader = 0;
};

#endif  // QCPACK_UNPACK_UNPACK_ENGINE_H_
