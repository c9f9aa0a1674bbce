// QCUnpackRouter: sends what the host replays to the frame reader or the
// engine, and does for framed streams what the engine's chain cannot:
//
// - encrypted pieces of a framed stream are decrypted in front of the
//   reader, which then reads frames from the plaintext;
// - the raw packed bytes of a checksummed framed stream (what the packer
//   checksummed) are folded into the engine's checksum stage;
// - a "CRPT" header that the packer stored in place of a piece it could
//   not encrypt is delivered as damage of the current stream.
#ifndef QCPACK_UNPACK_ROUTER_H_
#define QCPACK_UNPACK_ROUTER_H_

#include <memory>

#include "qcpack/stream.h"
#include "records/object_list.h"

class QCUnpackEngine;
class QCFrameReader;
class QCDecryptFilter;
class QCFrameSink;

class QCUnpackRouter {
 public:
  QCUnpackRouter(QCUnpackEngine* engine, QCFrameReader* reader);
  ~QCUnpackRouter();
  QCUnpackRouter(const QCUnpackRouter&) = delete;
  QCUnpackRouter& operator=(const QCUnpackRouter&) = delete;

  void Header(QC_STREAM* header);
  void Data(unsigned char* data, unsigned long length);

 private:
  void FramedHeader(QC_STREAM* header);
  void StoredMarker(const QC_STREAM* header);
  // A framed stream has begun and not reached its final frame.
  bool FramedStreamOpen() const;

  QCUnpackEngine* engine;
  QCFrameReader* reader;
  // The decryption in front of the reader: its own stage and the sink that
  // feeds the plaintext to the reader, linked as a chain of two.
  std::unique_ptr<QCDecryptFilter> frontDecrypt;
  std::unique_ptr<QCFrameSink> frameSink;
  QObjectList frontChain;
  QC_STREAM frontHeader;
  int framedEncrypted = 0;
  int framedChecksummed = 0;
};

#endif  // QCPACK_UNPACK_ROUTER_H_
