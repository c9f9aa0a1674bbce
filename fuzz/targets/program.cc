// Running unpacker programs, and the fuzz key.
#include <mutex>

#include "fuzz/fuzz_support.h"

namespace qcfuzz {

void EnsureFuzzKey() {
  static std::once_flag once;
  std::call_once(once, [] {
    QCAddUnpackKey(QString(FuzzKeyText()));
    QCFUZZ_CHECK(QCAddUnpackIdentity(QString(FuzzIdentityText())) == 0);
  });
}

bool TraceEnabled() {
  static const bool on = std::getenv("QCFUZZ_TRACE") != nullptr;
  return on;
}

void ReadOp(Reader* in, ProgramOp* op, HeaderHook hook) {
  op->op = in->U8();
  op->kind = op->op & 3;
  op->bytes = nullptr;
  op->length = 0;
  switch (op->kind) {
    case kOpHeader:
    case kOpSealedHeader: {
      unsigned char record[QC_STREAM::kRecordSize] = {};
      size_t got = 0;
      const uint8_t* at = in->Take(sizeof record, &got);
      std::memcpy(record, at, got);
      op->header = QC_STREAM();
      op->header.ReadRecord(record);
      op->header.firstPiece = in->U8() & 1;
      if (hook != nullptr) hook(op->op, &op->header);
      if (op->kind == kOpSealedHeader) op->header.SetHeaderChecksum();
      break;
    }
    case kOpBytes:
      op->bytes = in->Take(in->U16(), &op->length);
      break;
    case kOpReset:
      break;
  }
}

void TraceHeaderIn(const QC_STREAM& h) {
  std::fprintf(stderr, "PackedData(header) id=%08x fs=%04x media=%04x length=%llu enc=%u cmp=%u first=%d\n",
               h.streamId, h.fsAttributes, h.mediaAttributes, static_cast<unsigned long long>(h.streamLength),
               h.encryptionAlgorithm, h.compressionAlgorithm, h.firstPiece);
}

void RunProgram(const uint8_t* data, size_t size, CheckingUnpacker* unpacker, HeaderHook hook) {
  Reader in(data, size);
  bool lastFramed = false;
  while (!in.Empty()) {
    ProgramOp op;
    ReadOp(&in, &op, hook);
    switch (op.kind) {
      case kOpHeader:
      case kOpSealedHeader: {
        QC_STREAM& h = op.header;
        if (TraceEnabled()) TraceHeaderIn(h);
        unpacker->afterReset = false;
        lastFramed = h.compressionAlgorithm == FRAMED_STREAM_ALGORITHM;
        ++unpacker->headersInSinceDelivered;
        unpacker->PackedData(&h);
        break;
      }
      case kOpBytes: {
        const size_t n = op.length;
        // The unpacker reads the host's buffer in place: give it a copy of
        // exactly n bytes so an overread is caught.
        Bytes run(op.bytes, op.bytes + n);
        const size_t chunk = ChunkSize(op.op);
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
