#include "pack/compress_filter.h"

#include <algorithm>

#include "pack/gather.h"
#include "pack/pack_engine.h"

namespace {
// A buffer copy carries a 16-bit count.
constexpr uint32_t kMaxCapacity = 0xFFFF;
// The largest throttled frame whose 24 + size still fits in 32 bits.
constexpr uint32_t kMaxStoredFrame = 0xFFFFFFFFu - QCFrameHeader::kSize;
}  // namespace

QCCompressFilter::QCCompressFilter(QCPackEngine* owner)
    : QCPackFilter(owner), throttle(owner->throttle) {}

QCCompressFilter::~QCCompressFilter() {
  if (codec != nullptr) {
    if (codec->IsOpen()) codec->Close();
    component.FreeCoDec(codec);
    codec = nullptr;
  }
}

int QCCompressFilter::SetUp() {
  if (codec != nullptr) return codec->IsOpen();
  if (component.Initialize(QString("CMP"), owner->compressionId) == 0) return 0;
  if (component.AllocateCoDec(&codec) != 0) {
    codec = nullptr;
    return 0;
  }
  codec->Open(CODEC_MODE_PACK);
  codec->GetInputBuffer(&frameBuffer, &frameCapacity);
  // A buffer that cannot hold a byte would make no progress; a larger one
  // than a copy's count can name is used up to that count.
  if (frameBuffer == nullptr || frameCapacity == 0) return 0;
  frameCapacity = std::min(frameCapacity, kMaxCapacity);
  inPlace = (codec->GetCapabilities() & QC_CAPABILITY_INPUT_IN_PLACE) != 0;
  return codec->IsOpen();
}

void QCCompressFilter::BeginStream() {
  owner->currentHeader.compressionAlgorithm = owner->compressionId;
}

void QCCompressFilter::Data(QCDataBlockList* list) {
  if (throttle != nullptr && throttle->IsThrottled()) {
    SendThrottled(list);
  } else {
    GatherAndSend(list);
  }
  list->Empty();
}

void QCCompressFilter::EndOfData() { NextStage()->EndOfData(); }

bool QCCompressFilter::IsWholeStream(uint64_t n) const {
  return owner->FramesSent() == 0 && owner->frameHeader.Remaining() == n;
}

void QCCompressFilter::GatherAndSend(QCDataBlockList* list) {
  if (inPlace) {
    qcpack::GatherInto(*list, frameBuffer, frameCapacity, &gathered, [this] { SendBuffer(); },
                       [this](unsigned char* p, uint32_t n) { SendBuffer(p, n); });
  } else {
    qcpack::GatherInto(*list, frameBuffer, frameCapacity, &gathered, [this] { SendBuffer(); });
  }
}

void QCCompressFilter::SendBuffer(unsigned char* source, uint32_t plain) {
  QC_CODEC_DATA io = {plain, source, 0, nullptr};
  int failed = codec->Encode(&io);
  // A failed Encode, or one whose output cannot be right, counts as a frame
  // that does not shrink. The plain bytes are ours or the caller's, never
  // the plug-in's output.
  uint32_t packed = io.packedLength;
  if (failed != 0 || (io.packedData == nullptr && packed != 0) || packed > plain) packed = plain;
  QCFrameHeader& frame = owner->frameHeader;
  if (packed != plain && packed + uint64_t(QCFrameHeader::kSize) < plain) {
    frame.NextFrame(packed, plain);
    SendFrame(io.packedData, packed);
  } else if (IsWholeStream(plain)) {
    QCLocalBlockList<1> whole;
    whole.AppendLocal(source, plain);
    SendUnframed(&whole);
  } else if (packed < plain) {
    frame.NextFrame(packed, plain);
    SendFrame(io.packedData, packed);
  } else {
    frame.NextFrame(plain, plain);
    SendFrame(source, plain);
  }
  gathered = 0;
}

void QCCompressFilter::SendThrottled(QCDataBlockList* list) {
  if (list->first != nullptr && IsWholeStream(list->TotalLength())) {
    SendUnframed(list);
    return;
  }
  QCFrameHeader& frame = owner->frameHeader;
  for (QCDataBlock* b = list->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    unsigned char* p = b->data;
    uint32_t n = b->length;
    do {
      uint32_t k = std::min(n, kMaxStoredFrame);
      frame.NextFrame(k, k);
      SendFrame(p, k);
      p += k;
      n -= k;
    } while (n > 0);
  }
}

void QCCompressFilter::SendFrame(unsigned char* data, uint32_t length) {
  owner->CountFrame();
  QCLocalBlockList<2> frame;
  frame.AppendLocal(owner->frameHeader.Bytes(), QCFrameHeader::kSize);
  frame.AppendLocal(data, length);
  QC_STREAM& header = owner->currentHeader;
  header.mediaAttributes |= MEDIA_COMPRESSED;
  header.streamLength = uint32_t(QCFrameHeader::kSize + length);
  NextStage()->Data(&frame);
}

void QCCompressFilter::SendUnframed(QCDataBlockList* blocks) {
  QCDataBlockList piece;
  uint64_t total = 0;
  for (QCDataBlock* b = blocks->First(); b != nullptr; b = QCDataBlockList::Next(b)) {
    piece.Append(b->data, b->length);
    total += b->length;
  }
  QC_STREAM& header = owner->currentHeader;
  header.mediaAttributes &= ~MEDIA_COMPRESSED;
  header.compressionAlgorithm = 0;
  header.streamLength = total;
  NextStage()->Data(&piece);
}
