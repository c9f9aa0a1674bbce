// The libFuzzer entry of one target: built once per target with
// QCFUZZ_TARGET naming its function in fuzz/fuzz_support.h.
#include "fuzz/fuzz_support.h"

#ifndef QCFUZZ_TARGET
#error "QCFUZZ_TARGET must name a target function"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qcfuzz::QCFUZZ_TARGET(data, size);
}
