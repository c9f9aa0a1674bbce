// Running unpacker programs, and the fuzz key.
#include <mutex>

#include "fuzz/fuzz_support.h"

namespace qcfuzz {

void EnsureFuzzKey() {
  static std::once_flag once;
  std::call_once(once, [] { QCAddUnpackKey(QString(FuzzKeyText())); });
}

bool TraceEnabled() {
  static const bool on = std::getenv("QCFUZZ_TRACE") != nullptr;
  return on;
}

void RunProgram(const uint8_t* data, size_t size, CheckingUnpacker* unpacker, HeaderHook hook) {
  Reader in(data, size);
  bool lastFramed = false;
  while (!in.Empty()) {
    const uint8_t op = in.U8();
    switch (op & 3) {
      case kOpHeader:
      case kOpSealedHeader: {
        unsigned char record[QC_STREAM::kRecordSize] = {};
        size_t got = 0;
        const uint8_t* at = in.Take(sizeof record, &got);
        std::memcpy(record, at, got);
        QC_STREAM h;
        h.ReadRecord(record);
        h.firstPiece = in.U8() & 1;
        if (hook != nullptr) hook(op, &h);
        if ((op & 3) == kOpSealedHeader) h.SetHeaderChecksum();
        if (TraceEnabled()) {
          std::fprintf(stderr, "PackedData(header) id=%08x fs=%04x media=%04x length=%llu enc=%u cmp=%u first=%d\n",
                       h.streamId, h.fsAttributes, h.mediaAttributes,
                       static_cast<unsigned long long>(h.streamLength), h.encryptionAlgorithm,
                       h.compressionAlgorithm, h.firstPiece);
        }
        unpacker->afterReset = false;
        lastFramed = h.compressionAlgorithm == FRAMED_STREAM_ALGORITHM;
        ++unpacker->headersInSinceDelivered;
        unpacker->PackedData(&h);
        break;
      }
      case kOpBytes: {
        size_t n = 0;
        const uint8_t* at = in.Take(in.U16(), &n);
        // The unpacker reads the host's buffer in place: give it a copy of
        // exactly n bytes so an overread is caught.
        Bytes run(at, at + n);
        const size_t chunk = ChunkSize(op);
        for (size_t i = 0; i < n;) {
          const size_t k = n - i < chunk ? n - i : chunk;
          if (TraceEnabled()) std::fprintf(stderr, "PackedData(bytes) %zu\n", k);
          unpacker->PackedData(run.data() + i, k);
          i += k;
        }
        break;
      }
      case kOpReset:
        if (TraceEnabled()) std::fprintf(stderr, "ResetQCStreamUnpacker\n");
        unpacker->ResetQCStreamUnpacker();
        // The frame reader outlives a reset: a framed stream cut off in
        // the middle goes on with its next frame when more bytes come.
        unpacker->afterReset = !lastFramed;
        break;
    }
  }
}

}  // namespace qcfuzz
