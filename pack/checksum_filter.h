// QCChecksumFilter: marks each stream MEDIA_CHECKSUMMED, folds the bytes
// that reach the host into a QCXorChecksum, and follows the stream with a
// "CSUM" stream: a header (streamLength 4) and the value, low byte first.
// Streams named "CSUM", or already marked checksummed, pass untouched.
#ifndef QCPACK_PACK_CHECKSUM_FILTER_H_
#define QCPACK_PACK_CHECKSUM_FILTER_H_

#include "pack/pack_filter.h"
#include "records/xor_checksum.h"

class QCChecksumFilter : public QCPackFilter {
 public:
  explicit QCChecksumFilter(QCPackEngine* owner) : QCPackFilter(owner) {}

  // Decides from the engine's piece header whether the stream is
  // checksummed; if so clears the sum and tells the engine, which marks
  // the stream's headers MEDIA_CHECKSUMMED (StreamChecksummed).
  void BeginStream() override;
  // Folds the list's bytes into the sum (when the stream is checksummed)
  // and passes the same list on, to be emptied below.
  // REQUIRES: BeginStream() for the current stream.
  void Data(QCDataBlockList* list) override;
  // Passes the end on, then emits the "CSUM" stream (a header and 4
  // bytes of its own, valid during the host's callbacks only).
  // REQUIRES: BeginStream() for the current stream.
  void EndOfData() override;

  const QCXorChecksum& Checksum() const { return checksum; }

 private:
  QCXorChecksum checksum;
  int active = 0;
};

#endif  // QCPACK_PACK_CHECKSUM_FILTER_H_
