#include "tools/qcpack/format1/record_builder.h"

#include <algorithm>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/crc32c.h"

namespace qcpack_cli {

RecordBuilder::RecordBuilder(const unsigned char* macKey, size_t chunkSize, Sink sink)
    : digest_(macKey, format1::kRecordsLabel), chunkSize_(chunkSize), sink_(std::move(sink)) {
  chunk_.reserve(std::min<size_t>(chunkSize_ + format1::kMaxDataRecord, 1 << 16));
}

void RecordBuilder::Add(uint8_t type, const unsigned char* body, size_t length) {
  CloseData();
  const size_t start = chunk_.size();
  format1::AppendRecord(chunk_, type, body, length);
  Sealed(start);
}

void RecordBuilder::AppendData(const unsigned char* data, size_t length) {
  packed_ += length;
  while (length > 0) {
    if (format1::FillDataRecord(chunk_, &openData_, &data, &length)) CloseData();
  }
}

void RecordBuilder::CloseData() {
  const size_t start = format1::SealDataRecord(chunk_, &openData_);
  if (start != SIZE_MAX) Sealed(start);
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
  chunk_.reserve(chunkSize_ + format1::kMaxDataRecord + format1::kFrameOverhead);
}

std::vector<unsigned char> RecordBuilder::Finish(format1::EntryEnd* end) {
  CloseData();
  end->packed = packed_;
  end->records = digest_.Finish();
  const std::vector<unsigned char> body = end->Encode();
  format1::AppendRecord(chunk_, format1::kEntryEnd, body.data(), body.size());
  std::vector<unsigned char> out;
  out.swap(chunk_);
  return out;
}

}  // namespace qcpack_cli
