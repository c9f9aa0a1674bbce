#include "tools/qcpack/restore/restore_state.h"

#include <qcpack/qcpack.h>

namespace qcpack_cli {

std::string MarkerText(uint16_t marker) {
  switch (marker) {
    case MEDIA_COMPRESSED: return "decompression failed";
    case MEDIA_ENCRYPTED: return "decryption failed";
    default: return "checksum mismatch";
  }
}

}  // namespace qcpack_cli
