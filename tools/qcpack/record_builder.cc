#include "record_builder.h"

#include <algorithm>

#include "bytes.h"
#include "crc32c.h"

namespace qcpack_cli {

RecordBuilder::RecordBuilder(const unsigned char* macKey, size_t chunkSize, Sink sink)
    : digest_(macKey, format::kRecordsLabel), chunkSize_(chunkSize), sink_(std::move(sink)) {
  chunk_.reserve(std::min<size_t>(chunkSize_ + format::kMaxDataRecord, 1 << 16));
}

void RecordBuilder::Add(uint8_t type, const unsigned char* body, size_t length) {
  CloseData();
  const size_t start = chunk_.size();
  format::AppendRecord(chunk_, type, body, length);
  Sealed(start);
}

void RecordBuilder::AppendData(const unsigned char* data, size_t length) {
  packed_ += length;
  while (length > 0) {
    if (openData_ == SIZE_MAX) {
      openData_ = chunk_.size();
      chunk_.resize(chunk_.size() + format::kFrameHead);
      chunk_[openData_] = format::kPackedData;
    }
    const size_t filled = chunk_.size() - openData_ - format::kFrameHead;
    const size_t k = std::min<size_t>(length, format::kMaxDataRecord - filled);
    chunk_.insert(chunk_.end(), data, data + k);
    data += k;
    length -= k;
    if (filled + k == format::kMaxDataRecord) CloseData();
  }
}

void RecordBuilder::CloseData() {
  if (openData_ == SIZE_MAX) return;
  const size_t start = openData_;
  openData_ = SIZE_MAX;
  const size_t body = chunk_.size() - start - format::kFrameHead;
  Store32(chunk_.data() + start + 1, static_cast<uint32_t>(body));
  const uint32_t crc = Crc32c(0, chunk_.data() + start, chunk_.size() - start);
  chunk_.resize(chunk_.size() + format::kFrameTail);
  Store32(chunk_.data() + chunk_.size() - format::kFrameTail, crc);
  Sealed(start);
}

void RecordBuilder::Sealed(size_t recordStart) {
  digest_.Update(chunk_.data() + recordStart, chunk_.size() - recordStart);
  MaybeHandOut();
}

void RecordBuilder::MaybeHandOut() {
  if (chunk_.size() < chunkSize_ || !sink_) return;
  std::vector<unsigned char> out;
  out.swap(chunk_);
  sink_(std::move(out));
  chunk_.reserve(chunkSize_ + format::kMaxDataRecord + format::kFrameOverhead);
}

std::vector<unsigned char> RecordBuilder::Finish(format::EntryEnd* end) {
  CloseData();
  end->packed = packed_;
  end->records = digest_.Finish();
  const std::vector<unsigned char> body = end->Encode();
  format::AppendRecord(chunk_, format::kEntryEnd, body.data(), body.size());
  std::vector<unsigned char> out;
  out.swap(chunk_);
  return out;
}

}  // namespace qcpack_cli
