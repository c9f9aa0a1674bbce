// Frames one entry's records and hands them out in bounded chunks, keeping
// the digest of everything from the entry record on.
#ifndef QCPACK_TOOLS_RECORD_BUILDER_H_
#define QCPACK_TOOLS_RECORD_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format1/format.h"

namespace qcpack_cli {

class RecordBuilder {
 public:
  using Sink = std::function<void(std::vector<unsigned char>&& chunk)>;

  // macKey: null for plain digests. A chunk goes to the sink once it holds
  // chunkSize bytes of whole records.
  RecordBuilder(const unsigned char* macKey, size_t chunkSize, Sink sink);

  // A record of its own; ends the data record being filled.
  void Add(uint8_t type, const unsigned char* body, size_t length);
  void Add(uint8_t type, const std::vector<unsigned char>& body) { Add(type, body.data(), body.size()); }
  // Bytes for data records: runs are merged until the next other record
  // and cut at the largest data record.
  void AppendData(const unsigned char* data, size_t length);
  uint64_t packed() const { return packed_; }

  // Ends the entry: fills in end->packed and end->records, appends the
  // entry-end record and returns the bytes not handed out yet.
  std::vector<unsigned char> Finish(format1::EntryEnd* end);

 private:
  void CloseData();
  void Sealed(size_t recordStart);
  void MaybeHandOut();

  Hasher digest_;
  size_t chunkSize_;
  Sink sink_;
  std::vector<unsigned char> chunk_;
  size_t openData_ = SIZE_MAX;  // where the data record being filled starts
  uint64_t packed_ = 0;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RECORD_BUILDER_H_
