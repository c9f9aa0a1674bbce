// One group of an archive decoded where the index says it stands: its
// records replayed into a library unpacker, its stream taken apart into
// items, each item's digest checked, then the group's against the index.
// Nothing of a group is given out before all of it has checked.
#ifndef QCPACK_TOOLS_MOUNT_GROUP_DECODER_H_
#define QCPACK_TOOLS_MOUNT_GROUP_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/mount/archive_file.h"
#include "tools/qcpack/mount/decoded_group.h"

namespace qcpack_cli {
namespace mount {

// What every decoder of one archive shares, read only.
// REQUIRES: what it points to outlives every decoder.
struct ArchiveReading {
  const ArchiveFile* file = nullptr;
  const format::Header* header = nullptr;
  const unsigned char* macKey = nullptr;  // null without encryption
  const QCUnpackKeyRing* ring = nullptr;  // the keys of the pieces, shared by every thread
};

// The content of a group decoded is held in memory whole: no packer puts
// more than this in one (a run's 4 MiB, a part's 4 MiB).
constexpr uint64_t kMostGroupContent = 8u << 20;
// With long groups, the header's group bound, which packing holds each
// run and part to (4 to 128 MiB); else kMostGroupContent.
uint64_t MostGroupContent(const format::Header& header);

// Decodes one group at a time; one thread at a time (each thread has its own).
class GroupDecoder : public QCStreamUnpacker {
 public:
  explicit GroupDecoder(const ArchiveReading& reading);

  // The group the index lists as `listed` (its number, place, kind, count
  // and digest). False, with why, when it is damaged, or is not the one
  // the index lists; `out` then holds nothing.
  bool Decode(const format::IndexGroup& listed, DecodedGroup* out, std::string* why);

 private:
  enum State { kLength, kHeader, kContent, kDigest };

  void UnpackedHeader(QC_STREAM* header) override;
  void UnpackedData(unsigned char* data, unsigned long length) override;
  void Step();
  void HeaderDone();
  void DigestDone();
  std::string Finish(const format::IndexGroup& listed, const format::GroupEnd* end);

  const ArchiveReading& reading_;
  format::GroupBegin begin_;
  DecodedGroup* out_ = nullptr;
  std::unique_ptr<Hasher> groupHash_;
  std::unique_ptr<Hasher> itemHash_;
  unsigned char groupNumber_[8] = {};
  uint16_t marker_ = 0;
  bool stray_ = false;
  std::string broken_;
  uint64_t consumed_ = 0;
  uint64_t position_ = 0;
  uint32_t items_ = 0;
  State state_ = kLength;
  size_t need_ = 2;
  std::vector<unsigned char> buffer_;
  std::vector<unsigned char> header_;
  uint64_t contentHave_ = 0;
  format::Item item_;
  DecodedItem decoded_;
};

}  // namespace mount
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_MOUNT_GROUP_DECODER_H_
