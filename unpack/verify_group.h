// QCVerifyGroup: the checksum of the checksummed streams since the last
// "CSUM" stream, over its whole life: folded while the streams arrive,
// compared with a "CSUM" stream's stored value, or abandoned when the
// stored value can no longer come (a stream cut short, flushed or damaged).
// The engine is its only user; nothing else clears it.
//
// A "CSUM" stream vouches either for every checksummed stream since the
// last one (a host that checksums several streams at once) or for the last
// stream alone (the packer's own, after a host stream that was marked
// checksummed and brought no "CSUM" stream). Both values come from one pass
// over the bytes: the checksum is a XOR of little-endian words, so the last
// stream's own value is the group's change over it, turned back by the byte
// position at which it began.
#ifndef QCPACK_UNPACK_VERIFY_GROUP_H_
#define QCPACK_UNPACK_VERIFY_GROUP_H_

#include <cstdint>

#include "records/xor_checksum.h"

class QCVerifyGroup {
 public:
  // A checksummed stream begins.
  void BeginStream() {
    valueBefore = checksum.value;
    shiftBefore = (4 - checksum.pending) % 4;
    streamUsed = false;
  }
  void Fold(const unsigned char* data, uint64_t length) {
    if (length == 0) return;
    checksum.Update(data, length);
    streamUsed = true;
  }
  // Bytes were folded since the last comparison or abandonment.
  bool HoldsBytes() const { return checksum.used != 0; }
  // Compares and ends the group. True when nothing was folded or the
  // stored value is that of the group or of its last stream.
  bool CompareAndEnd(uint32_t stored) {
    const bool matches = !HoldsBytes() || checksum.value == stored ||
                         (streamUsed && LastStreamValue() == stored);
    Abandon();
    return matches;
  }
  void Abandon() {
    checksum.Clear();
    valueBefore = 0;
    shiftBefore = 0;
    streamUsed = false;
  }

 private:
  uint32_t LastStreamValue() const {
    const uint32_t change = checksum.value ^ valueBefore;
    const unsigned bits = 8 * shiftBefore;
    return bits == 0 ? change : (change >> bits) | (change << (32 - bits));
  }

  QCXorChecksum checksum;
  uint32_t valueBefore = 0;   // the group's value where the last stream began
  uint32_t shiftBefore = 0;   // bytes into a word at which it began (0 to 3)
  bool streamUsed = false;    // the last stream folded bytes
};

#endif  // QCPACK_UNPACK_VERIFY_GROUP_H_
