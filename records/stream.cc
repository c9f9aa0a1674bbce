/*
 * Moves stream header fields between QC_STREAM and a little-endian byte record, whose offsets
 * WriteRecord and ReadRecord must keep alike. The checksum is taken over that record, not the
 * object, so padding and host byte order do not affect it.
 */
#include "qcpack/stream.h"

#include "records/endian.h"

using namespace qcpack;

QC_STREAM::~QC_STREAM() = default;

void QC_STREAM::InitQC_STREAM() { *this = QC_STREAM(); }

void QC_STREAM::CopyFrom(const QC_STREAM* source) {
  streamId = source->streamId;
  fsAttributes = source->fsAttributes;
  mediaAttributes = source->mediaAttributes;
  streamLength = source->streamLength;
  encryptionAlgorithm = source->encryptionAlgorithm;
  compressionAlgorithm = source->compressionAlgorithm;
  headerChecksum = source->headerChecksum;
  firstPiece = source->firstPiece != 0 ? 1 : 0;
}

uint16_t QC_STREAM::ComputeHeaderChecksum() const {
  unsigned char record[kRecordSize];
  WriteRecord(record);
  // Ten words cover bytes 0 to 19 and stop before headerChecksum at 20, so the old checksum does
  // not influence the new one.
  return XorWords16(record, 10);
}

uint16_t QC_STREAM::SetHeaderChecksum() {
  headerChecksum = ComputeHeaderChecksum();
  return headerChecksum;
}

void QC_STREAM::WriteRecord(unsigned char out[kRecordSize]) const {
  Store32(out, streamId);
  Store16(out + 4, fsAttributes);
  Store16(out + 6, mediaAttributes);
  Store64(out + 8, streamLength);
  Store16(out + 16, encryptionAlgorithm);
  Store16(out + 18, compressionAlgorithm);
  Store16(out + 20, headerChecksum);
}

// firstPiece is not part of the record and keeps its value here.
void QC_STREAM::ReadRecord(const unsigned char in[kRecordSize]) {
  streamId = Load32(in);
  fsAttributes = Load16(in + 4);
  mediaAttributes = Load16(in + 6);
  streamLength = Load64(in + 8);
  encryptionAlgorithm = Load16(in + 16);
  compressionAlgorithm = Load16(in + 18);
  headerChecksum = Load16(in + 20);
}

void QCWriteLengthRecord(uint64_t length, unsigned char out[10]) {
  Store64(out, length);
  // Reads the bytes just stored: length 0x10002 has the words 2, 1, 0, 0 and so the check word 3.
  Store16(out + 8, XorWords16(out, 4));
}
