#include "tools/qcpack/pack/group_records.h"

#include "tools/qcpack/format/framing.h"

namespace qcpack_cli {

void GroupRecords::Add(uint8_t type, const unsigned char* body, size_t length) {
  CloseData();
  format::AppendRecord(chunk_, type, body, length);
}

void GroupRecords::AppendData(const unsigned char* data, size_t length) {
  packed_ += length;
  while (length > 0) {
    if (format::FillDataRecord(chunk_, &openData_, &data, &length)) CloseData();
  }
}

void GroupRecords::CloseData() {
  if (format::SealDataRecord(chunk_, &openData_) == SIZE_MAX) return;
  if (chunk_.size() >= kHandOver && sink_) {
    std::vector<unsigned char> out;
    out.swap(chunk_);
    ok_ = sink_(std::move(out)) && ok_;
    chunk_.reserve(kHandOver + format::kMaxDataRecord + 64);
  }
}

std::vector<unsigned char> GroupRecords::Take() {
  CloseData();
  std::vector<unsigned char> out;
  out.swap(chunk_);
  return out;
}

void GroupPacker::PackedHeader(QC_STREAM* header) {
  if (header->streamId == QC_STREAM_ID_CRPT) failed = true;
  const auto body = format::EncodePackedHeader(*header);
  records->Add(format::kPackedHeader, body.data(), body.size());
}

void GroupPacker::PackedBytes(unsigned char* data, unsigned long length) { records->AppendData(data, length); }

}  // namespace qcpack_cli
