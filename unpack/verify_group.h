// QCVerifyGroup: the checksum of the checksummed streams since the last
// "CSUM" stream, over its whole life: folded while the streams arrive,
// compared with a "CSUM" stream's stored value, or abandoned when the
// stored value can no longer come (a stream cut short, flushed or damaged).
// The engine is its only user; nothing else clears it.
#ifndef QCPACK_UNPACK_VERIFY_GROUP_H_
#define QCPACK_UNPACK_VERIFY_GROUP_H_

#include <cstdint>

#include "records/xor_checksum.h"

class QCVerifyGroup {
 public:
  void Fold(const unsigned char* data, uint64_t length) {
    if (length != 0) checksum.Update(data, length);
  }
  // Bytes were folded since the last comparison or abandonment.
  bool HoldsBytes() const { return checksum.used != 0; }
  // Compares and ends the group. True when nothing was folded or the
  // stored value matches.
  bool CompareAndEnd(uint32_t stored) {
    const bool matches = !HoldsBytes() || checksum.value == stored;
    checksum.Clear();
    return matches;
  }
  void Abandon() { checksum.Clear(); }

 private:
  QCXorChecksum checksum;
};

#endif  // QCPACK_UNPACK_VERIFY_GROUP_H_
