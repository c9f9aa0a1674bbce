// What a packer hands out for a group, framed as the archive's 'h' and
// 'd' records (and the group's own records around them), in chunks of
// about kHandOver bytes handed on as they fill.
#ifndef QCPACK_TOOLS_PACK_GROUP_RECORDS_H_
#define QCPACK_TOOLS_PACK_GROUP_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <qcpack/qcpack.h>

namespace qcpack_cli {

// Records of one group, framed into a chunk of its own; a full chunk goes
// to the sink. Used by one thread at a time.
class GroupRecords {
 public:
  static constexpr size_t kHandOver = 1u << 20;  // records handed on at a time
  // Takes a full chunk; false when it cannot (the records are then of no use).
  using Sink = std::function<bool(std::vector<unsigned char>&&)>;
  // sink: may be empty, when Take alone hands the records on.
  explicit GroupRecords(Sink sink) : sink_(std::move(sink)) {}

  // A record of its own (a data record being filled is sealed first).
  void Add(uint8_t type, const unsigned char* body, size_t length);
  void Add(uint8_t type, const std::vector<unsigned char>& body) { Add(type, body.data(), body.size()); }
  // Packed bytes, into data records of at most kMaxDataRecord.
  void AppendData(const unsigned char* data, size_t length);
  // Seals the data record being filled, if any, and hands the chunk on
  // when it is full.
  void CloseData();
  // What is held, the data record being filled sealed.
  std::vector<unsigned char> Take();
  // The bytes of packed data appended so far.
  uint64_t packed() const { return packed_; }
  // False once the sink refused a chunk.
  bool ok() const { return ok_; }

 private:
  Sink sink_;
  std::vector<unsigned char> chunk_;
  size_t openData_ = SIZE_MAX;
  uint64_t packed_ = 0;
  bool ok_ = true;
};

// A library packer whose output goes to the group's records.
class GroupPacker : public QCStreamPacker {
 public:
  void PackedHeader(QC_STREAM* header) override;
  void PackedBytes(unsigned char* data, unsigned long length) override;

  // Where the records go; not owned.
  // REQUIRES: set before the packer is given a stream.
  GroupRecords* records = nullptr;
  // Set when the packer stored a piece it could not encrypt as a damage marker.
  bool failed = false;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PACK_GROUP_RECORDS_H_
