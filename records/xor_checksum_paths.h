// The ways XorWords32 (records/xor_checksum.h) can take its sum, each
// callable on its own, so tests can hold them against one another
// whatever the processor in front of them makes XorWords32 pick. Not for
// use elsewhere: XorWords32 chooses once per process and is the one to
// call.
//
// Every path: REQUIRES: length is a multiple of 4; data is readable for
// length bytes (any alignment).
#ifndef QCPACK_RECORDS_XOR_CHECKSUM_PATHS_H_
#define QCPACK_RECORDS_XOR_CHECKSUM_PATHS_H_

#include <cstdint>

namespace qcpack {
namespace xor_paths {

// One word at a time, assembled from bytes: right on any host (the path
// of big-endian ones).
uint32_t ByteLoop(const unsigned char* data, uint64_t length);
// 64-bit loads. REQUIRES: a little-endian host.
uint32_t Portable(const unsigned char* data, uint64_t length);

// The x86 paths exist in x86 builds only.
bool HaveSse2Path();
// REQUIRES: HaveSse2Path().
uint32_t Sse2(const unsigned char* data, uint64_t length);
// The processor runs AVX2 (so the AVX2 path may be called).
bool HaveAvx2Path();
// REQUIRES: HaveAvx2Path().
uint32_t Avx2(const unsigned char* data, uint64_t length);

// The path XorWords32 took for this process: "avx2", "sse2", "portable"
// or "bytes".
const char* Chosen();

}  // namespace xor_paths
}  // namespace qcpack

#endif  // QCPACK_RECORDS_XOR_CHECKSUM_PATHS_H_
