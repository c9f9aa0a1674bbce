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
  int Init(QCStreamPacker* owner, unsigned short compression, unsigned short encryption,
           const QString& keyText, const QDataThrottle* throttle);

  void Start(QC_STREAM* header);
  void Add(unsigned char* data, unsigned long length);
  void FlushStream();

  // Hands a header to the host, then clears the bits that go out on a
  // stream's first header only: MEDIA_EMBEDDED_LENGTH and firstPiece.
  void EmitHeader(QC_STREAM* header);
  void EmitData(unsigned char* data, unsigned long length);

  // Frames sent for the current stream; unlike the frame header's 8-bit
  // frame number it never wraps, so 0 always means none yet.
  uint64_t FramesSent() const { return framesSent; }
  void CountFrame() { ++framesSent; }
  // A header of the current stream has gone to the host.
  bool PiecesEmitted() const { return piecesEmitted; }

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
};

#endif  // QCPACK_PACK_PACK_ENGINE_H_
