#include "pack/compress_filter.h"

#include <algorithm>

namespace {
// The largest throttled frame whose 24 + size still fits in 32 bits.
constexpr uint32_t kMaxStoredFrame = 0xFFFFFFFFu - QCFrameHeader::kSize;
}  // namespace

QCCompressFilter::QCCompressFilter(QCPackEngine* owner)
    : QCCodecStage(owner), throttle(owner->Throttle()) {}

void QCCompressFilter::Data(QCDataBlockList* list) {
  const bool lastList = owner->LastListOfStream();
  if (throttle != nullptr && throttle->IsThrottled()) {
    SendThrottled(list, lastList);
  } else {
    Gather(*list, [this, lastList](unsigned char* plain, uint32_t n, bool lastOfList) {
      SendBuffer(plain, n, lastList && lastOfList);
    });
  }
  list->Empty();
}

bool QCCompressFilter::IsWholeStream(uint64_t n) const {
  return owner->FramesSent() == 0 && owner->FrameHeader().Remaining() == n;
}

void QCCompressFilter::SendBuffer(unsigned char* source, uint32_t plain, bool last) {
  QC_CODEC_DATA io = {plain, source, 0, nullptr};
  int failed = plugIn->Encode(&io);
  // A failed Encode, or one whose output cannot be right, counts as a frame
  // that does not shrink. The plain bytes are ours or the caller's, never
  // the plug-in's output.
  uint32_t packed = io.packedLength;
  if (failed != 0 || (io.packedData == nullptr && packed != 0) || packed > plain) packed = plain;
  if (packed != plain && packed + uint64_t(QCFrameHeader::kSize) < plain) {
    SendFrame(io.packedData, packed, plain, last);
  } else if (IsWholeStream(plain)) {
    QCLocalBlockList<1> whole;
    whole.AppendLocal(source, plain);
    SendUnframed(&whole, last);
  } else if (packed < plain) {
    SendFrame(io.packedData, packed, plain, last);
  } else {
    SendFrame(source, plain, plain, last);
  }
  gathered = 0;
}

void QCCompressFilter::SendThrottled(QCDataBlockList* list, bool lastList) {
  if (list->first != nullptr && IsWholeStream(list->TotalLength())) {
    SendUnframed(list, lastList);
    return;
  }
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    unsigned char* p = b->data;
    uint32_t n = b->length;
    do {
      uint32_t k = std::min(n, kMaxStoredFrame);
      SendFrame(p, k, k, lastList && k == n && b->next == nullptr);
      // A window the codec keeps across frames must not lean on these.
      if (plugIn != nullptr) plugIn->SetOption(QC_OPTION_STORED_FRAME, long(k));
      p += k;
      n -= k;
    } while (n > 0);
  }
}

void QCCompressFilter::SendFrame(unsigned char* data, uint32_t stored, uint32_t plain, bool last) {
  QCLocalBlockList<2> frame;
  frame.AppendLocal(owner->FramePiece(stored, plain, last), QCFrameHeader::kSize);
  frame.AppendLocal(data, stored);
  NextStage()->Data(&frame);
}

void QCCompressFilter::SendUnframed(QCDataBlockList* blocks, bool last) {
  QCDataBlockList piece;
  uint64_t total = 0;
  for (QCDataBlock* b = blocks->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    piece.Append(b->data, b->length);
    total += b->length;
  }
  owner->UnframedPiece(total, last);
  NextStage()->Data(&piece);
}
