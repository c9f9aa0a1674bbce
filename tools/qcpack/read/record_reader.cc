#include "tools/qcpack/read/record_reader.h"

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/base/crc32c.h"
#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {

bool GoodFrame(const unsigned char* p, size_t have, Frame* f) {
  if (have < format::kFrameHead) return false;
  const uint32_t length = Load32(p + 1);
  if (format::MaxBody(p[0]) == 0 || length > format::MaxBody(p[0]) || length < format::MinBody(p[0])) {
    return false;
  }
  const size_t whole = format::kFrameOverhead + length;
  if (have < whole) return false;
  // Cheap fields before the CRC, so a scan through bytes that look like
  // record starts stays linear and small: a group record's kind and
  // reserved bytes.
  const unsigned char* body = p + format::kFrameHead;
  if (p[0] == format::kGroupBegin && (body[8] > format::kIndex || body[9] != 0 || body[10] != 0 || body[11] != 0)) {
    return false;
  }
  if (Crc32c(0, p, format::kFrameHead + length) != Load32(p + format::kFrameHead + length)) return false;
  if (f != nullptr) {
    f->type = p[0];
    f->length = length;
    f->raw = p;
    f->rawLength = whole;
  }
  return true;
}

}  // namespace qcpack_cli
