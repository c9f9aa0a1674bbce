#include "tools/qcpack/format1/entry_unpacker.h"

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/format1/format.h"
#include "tools/qcpack/restore/record_replay.h"

namespace qcpack_cli {

void EntryUnpacker::Begin(uint64_t size, Extractor::File* out, Hasher* content) {
  size_ = size;
  restored_ = 0;
  out_ = out;
  content_ = content;
  marker_ = 0;
  overrun_ = false;
  stray_ = false;
  writeError_.clear();
}

void EntryUnpacker::Feed(std::vector<unsigned char>& records) { ReplayRecords(*this, records); }

void EntryUnpacker::Done(bool damaged) {
  if (damaged || marker_ != 0 || overrun_ || stray_ || restored_ != size_) {
    // Whatever the damaged entry left behind must not reach the next one.
    InitQCStreamUnpacker();
    UseKeyRing(ring_);
  }
  out_ = nullptr;
  content_ = nullptr;
}

void EntryUnpacker::UnpackedHeader(QC_STREAM* header) {
  if (header->streamId == QC_STREAM_ID_CRPT) {
    if (marker_ == 0) marker_ = MarkerOf(*header);
    return;
  }
  if (header->streamId != QCStreamIdOf("FILE")) stray_ = true;
}

void EntryUnpacker::UnpackedData(unsigned char* data, unsigned long length) {
  if (marker_ != 0) return;
  if (length > size_ - restored_) {
    overrun_ = true;
    length = static_cast<unsigned long>(size_ - restored_);
  }
  if (length == 0) return;
  content_->Update(data, length);
  // After a write failed (a full disk) the rest is still checked, so that
  // the entry is named for the failure and not taken for damage.
  if (out_ != nullptr && writeError_.empty()) out_->Write(data, length, &writeError_);
  restored_ += length;
}

}  // namespace qcpack_cli
