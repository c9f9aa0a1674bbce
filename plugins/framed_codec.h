// Compression 2750: each frame of a framed stream compressed on its own
// with zstd or LZ4.
//
// Packed form of one frame (all of it is the frame's data):
//   method (1)      1 = zstd, 2 = LZ4
//   plainSize (4)   little-endian size of the restored frame
//   block           one zstd frame, or one raw LZ4 block
// The method and level used for packing are those of
// QCSetCompressionMethod when the plug-in is opened; unpacking reads the
// method from every frame.
#ifndef QCPACK_PLUGINS_FRAMED_CODEC_H_
#define QCPACK_PLUGINS_FRAMED_CODEC_H_

#include <cstdint>

#include "qcpack/plugin.h"

namespace qcpack {

enum FramedMethod : uint8_t {
  kFramedZstd = 1,
  kFramedLz4 = 2,
};

constexpr uint32_t kFramedHeaderSize = 5;
// Packing input: a stored frame (24-byte frame header and the plain
// bytes) still fits in one piece of a built-in cipher, which takes 65,535
// plain bytes.
constexpr uint32_t kFramedPackCapacity = 65535 - 24;  // 65,511
// Unpacking accepts any frame a packer's 16-bit buffer count can make.
constexpr uint32_t kFramedMaxPlain = 65535;
constexpr uint32_t kFramedUnpackCapacity = 65535;

// The factory registered under FRAMED_STREAM_ALGORITHM.
QCoDec* NewFramedCodec();

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_FRAMED_CODEC_H_
