// CRC-32C (Castagnoli), the check of every archive record.
#ifndef QCPACK_TOOLS_CRC32C_H_
#define QCPACK_TOOLS_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace qcpack_cli {

// Continues a CRC-32C: pass 0 to start, then the previous result.
uint32_t Crc32c(uint32_t crc, const void* data, size_t length);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_CRC32C_H_
