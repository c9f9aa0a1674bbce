// Fuzz target: the frame reader path. Every header is made framed
// (compression 2750); op bits 4 and 5 toggle MEDIA_ENCRYPTED and
// MEDIA_VARIABLE, and an encrypted header gets a built-in cipher.
#include "fuzz/fuzz_support.h"

namespace qcfuzz {
namespace frame_reader_target {

void ForceFramed(uint8_t op, QC_STREAM* h) {
  // The "CSUM" and "CRPT" headers around a framed stream stay as they are.
  if (h->streamId == QC_STREAM_ID_CSUM || h->streamId == QC_STREAM_ID_CRPT) return;
  h->compressionAlgorithm = FRAMED_STREAM_ALGORITHM;
  if (op & 0x10) h->mediaAttributes ^= MEDIA_ENCRYPTED;
  if (op & 0x20) h->mediaAttributes ^= MEDIA_VARIABLE;
  if ((h->mediaAttributes & MEDIA_ENCRYPTED) && h->encryptionAlgorithm != 1 &&
      h->encryptionAlgorithm != 2) {
    h->encryptionAlgorithm = 1 + (op >> 7);
  }
}

}  // namespace frame_reader_target

int FuzzFrameReader(const uint8_t* data, size_t size) {
  EnsureFuzzKey();
  CheckingUnpacker u;
  RunProgram(data, size, &u, frame_reader_target::ForceFramed);
  return 0;
}

}  // namespace qcfuzz
