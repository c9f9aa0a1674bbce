// Fuzz target: the unpacker fed any sequence of headers, byte runs and
// resets, in calls of any size.
#include "fuzz/fuzz_support.h"

namespace qcfuzz {

int FuzzUnpacker(const uint8_t* data, size_t size) {
  EnsureFuzzKey();
  CheckingUnpacker u;
  RunProgram(data, size, &u);
  return 0;
}

}  // namespace qcfuzz
