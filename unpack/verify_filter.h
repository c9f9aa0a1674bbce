// QCChecksumVerifyFilter: checks each "CSUM" stream against the XOR
// checksum of the checksummed bytes since the last one.
//
// Streams marked MEDIA_CHECKSUMMED are folded in (the bit is cleared
// before the host sees the header); a "CSUM" stream is consumed, never
// passed on, and a mismatch at its end hands the host a "CRPT" marker with
// MEDIA_CHECKSUMMED.
#ifndef QCPACK_UNPACK_VERIFY_FILTER_H_
#define QCPACK_UNPACK_VERIFY_FILTER_H_

#include <cstdint>

#include "records/xor_checksum.h"
#include "unpack/unpack_filter.h"

class QCChecksumVerifyFilter : public QCUnpackFilter {
 public:
  explicit QCChecksumVerifyFilter(QCUnpackEngine* owner) : QCUnpackFilter(owner) {}

  void Reset() override;
  void Header(QC_STREAM* header) override;
  void Data(QCDataBlockList* list) override;
  void EndOfData() override;
  void Corrupt(QC_STREAM* marker) override { NextStage()->Corrupt(marker); }

  // Takes the stored value's bytes off the front of the list's blocks.
  void ReadStoredChecksum(QCDataBlockList* list);

  // Folds bytes the chain never sees: the raw packed bytes of a framed
  // stream, exactly what the packer checksummed.
  void Fold(const unsigned char* data, unsigned long length) { checksum.Update(data, length); }
  // Forgets the bytes of a stream that no "CSUM" stream follows.
  void ClearChecksum() { checksum.Clear(); }
  const QCXorChecksum& Checksum() const { return checksum; }

 private:
  void FinishChecksumStream();

  QCXorChecksum checksum;
  int verifying = 0;
  int inChecksumStream = 0;
  uint32_t storedChecksum = 0;
  uint32_t storedBytesLeft = 0;
  // The last stream other than "CSUM" was checksummed.
  int lastVerifying = 0;
  // The current header is a checksum stream that has ended.
  int checksumStreamEnded = 0;
};

#endif  // QCPACK_UNPACK_VERIFY_FILTER_H_
