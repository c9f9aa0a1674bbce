// Replays one entry's records into a library unpacker and checks what
// comes back: damage markers, length, and the content digest.
#ifndef QCPACK_TOOLS_ENTRY_UNPACKER_H_
#define QCPACK_TOOLS_ENTRY_UNPACKER_H_

#include <cstdint>
#include <string>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/restore/extract.h"

namespace qcpack_cli {

class EntryUnpacker : public QCStreamUnpacker {
 public:
  EntryUnpacker() { InitQCStreamUnpacker(); }

  // The ring its ciphers find their keys in, alive while this unpacks;
  // null: the process-wide one.
  void UseKeys(const QCUnpackKeyRing* ring) {
    ring_ = ring;
    UseKeyRing(ring);
  }

  // Starts an entry of `size` content bytes; out may be null (verify).
  void Begin(uint64_t size, Extractor::File* out, Hasher* content);
  // Feeds the packed-header and packed-data records of a chunk.
  void Feed(std::vector<unsigned char>& records);
  // Ready for the next entry; starts afresh after damage, whether the
  // library reported it or the caller found it in the records (a record
  // dropped or an entry cut off can leave a stream under way).
  void Done(bool damaged);

  // What failed: 0, or the one bit of the first damage marker.
  uint16_t marker() const { return marker_; }
  uint64_t restored() const { return restored_; }
  bool overrun() const { return overrun_; }
  bool strayStream() const { return stray_; }
  const std::string& writeError() const { return writeError_; }

 private:
  void UnpackedHeader(QC_STREAM* header) override;
  void UnpackedData(unsigned char* data, unsigned long length) override;

  const QCUnpackKeyRing* ring_ = nullptr;
  uint64_t size_ = 0;
  uint64_t restored_ = 0;
  Extractor::File* out_ = nullptr;
  Hasher* content_ = nullptr;
  uint16_t marker_ = 0;
  bool overrun_ = false;
  bool stray_ = false;
  std::string writeError_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_ENTRY_UNPACKER_H_
