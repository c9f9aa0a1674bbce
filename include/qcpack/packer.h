// QCStreamPacker: the class a host derives from to pack streams.
//
//   class MyPacker : public QCStreamPacker {
//     void PackedBytes(unsigned char* data, unsigned long length) override;
//     void PackedHeader(QC_STREAM* header) override;
//   };
//   MyPacker p;
//   if (p.InitQCStreamPacker(0, 0, QString(), nullptr) != 0) ...;
//   QC_STREAM h; h.streamId = ...; h.streamLength = n; h.firstPiece = 1;
//   p.Start(&h); p.Add(bytes, n);
//
// Every callback runs synchronously inside Start, Add or FlushStream. The
// host stores each header (its 22-byte record and firstPiece) and each run
// of bytes, in callback order, and later replays them into an unpacker.
#ifndef QCPACK_PACKER_H_
#define QCPACK_PACKER_H_

#include "qcpack/export.h"
#include "qcpack/qstring.h"
#include "qcpack/stream.h"
#include "qcpack/throttle.h"

class QCPackEngine;

class QCPACK_EXPORT QCStreamPacker {
 public:
  QCStreamPacker();
  virtual ~QCStreamPacker();

  QCStreamPacker(const QCStreamPacker&) = delete;
  QCStreamPacker& operator=(const QCStreamPacker&) = delete;

  // Packed bytes of the header handed out last. The memory is valid only
  // during the call.
  virtual void PackedBytes(unsigned char* data, unsigned long length) = 0;
  // A packed header: of a stream, of one piece of it, or of a "CSUM"
  // checksum stream. The record is the packer's and valid only during the
  // call.
  virtual void PackedHeader(QC_STREAM* header) = 0;
  // Ends the current stream early, at the output stage: what was added so
  // far is the stream; no checksum stream follows. Later Adds, until the
  // next Start, are refused (OverfedBytes). Ignored before the first Start.
  virtual void FlushStream();

  // Chooses compression (0 = none) and encryption (0 = none). Returns 0
  // when ready, 1 when the compression plug-in cannot be set up, 2 when
  // the encryption plug-in cannot. The key text is copied; the throttle is
  // not and must outlive the packer.
  int InitQCStreamPacker(unsigned short compression, unsigned short encryption,
                         const QString& keyText, const QDataThrottle* throttle);

  // REQUIRES: InitQCStreamPacker() returned 0.
  // Starts a stream; the header is copied and stays the caller's. A stream
  // whose streamLength is 0 goes out as its header alone and takes no bytes.
  void Start(QC_STREAM* header);
  // REQUIRES: InitQCStreamPacker() returned 0.
  // Bytes of the current stream, read only during the call. The packer
  // takes exactly the header's streamLength bytes: the Add that reaches it
  // ends the stream as usual (with its "CSUM" stream, when it has one), and
  // whatever lies beyond it is dropped, not packed. So are the bytes of an Add before the first
  // Start, or after the stream has ended (by length or by FlushStream)
  // and before the next Start. OverfedBytes() counts what was dropped.
  void Add(unsigned char* data, unsigned long length);

  // Bytes that Add dropped since the current stream's Start (before the
  // first Start: since InitQCStreamPacker). Nonzero means the host gave
  // more than the header announced, for instance a file that grew between
  // its stat and its read: the stream was packed, and comes back, with
  // exactly streamLength bytes. 0 without an engine.
  unsigned long long OverfedBytes() const;

  // Sealed headers: every header the packer emits from the next one on
  // carries MEDIA_SEALED and a headerChecksum computed over the record as
  // emitted, which the unpacker checks, so that a changed bit of a stored
  // header record is reported, not taken for another stream. Off by
  // default: the packer then leaves the host's headerChecksum as it is.
  // REQUIRES: InitQCStreamPacker() returned 0.
  void SealHeaders(bool on);

 protected:
  QCPackEngine* engine;
};

#endif  // QCPACK_PACKER_H_
