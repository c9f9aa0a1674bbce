// QCStoredChecksumFilter: the last stage of a "CSUM" stream's chain. It
// takes the stream's stored value (4 bytes, little-endian) from the bytes
// that reach it, after the decryption and decompression stages when the
// "CSUM" stream itself was packed through a cipher or codec, and hands
// nothing on: a "CSUM" stream never reaches the host.
#ifndef QCPACK_UNPACK_STORED_CHECKSUM_FILTER_H_
#define QCPACK_UNPACK_STORED_CHECKSUM_FILTER_H_

#include <cstdint>

#include "records/byte_gather.h"
#include "unpack/unpack_filter.h"

class QCStoredChecksumFilter : public QCUnpackFilter {
 public:
  explicit QCStoredChecksumFilter(QCUnpackEngine* owner) : QCUnpackFilter(owner) {}

  void Reset() override { stored.Clear(); }
  // A "CSUM" stream's first header clears the value gathered so far.
  void Header(QC_STREAM* header) override;
  // Takes the first 4 bytes (copied); bytes after them are dropped. Empties
  // the list.
  void Data(QCDataBlockList* list) override;
  void EndOfData() override {}
  void Corrupt(QC_STREAM* marker) override;

  bool Whole() const { return stored.Whole(); }
  // REQUIRES: Whole().
  uint32_t Value() const;

 private:
  QCByteGather<4> stored;
};

#endif  // QCPACK_UNPACK_STORED_CHECKSUM_FILTER_H_
