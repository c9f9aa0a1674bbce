// Compression 2750: each frame of a framed stream compressed with zstd or
// LZ4, on its own or in a zstd window that the frames of a stream share.
//
// Packed form of one frame (all of it is the frame's data):
//   method (1)      1 = zstd, 2 = LZ4, 3 = zstd window continues,
//                   4 = zstd window restarts here, 5 = LZ4 window
//                   continues, 6 = LZ4 window restarts here, 7 = long
//                   zstd window continues, 8 = long zstd window restarts
//                   here
//   plainSize (4)   little-endian size of the restored frame
//   check (4)       methods 3 to 8 only: methods 3, 5 and 7, the check of
//                   the window's chain over the frames before this one
//                   (docs/format.md); methods 4, 6 and 8, 0
//   block           methods 1 and 2: one zstd frame, or one raw LZ4 block;
//                   methods 4 and 8: the start of a zstd frame, flushed;
//                   methods 3 and 7: the next flushed part of that frame;
//                   methods 5 and 6: one raw LZ4 block, which may refer
//                   back into the last 64 KiB of the window's frames
//                   before it (none for 6)
// The method and level used for packing are those of
// QCSetCompressionMethod when the plug-in is opened; unpacking reads the
// method from every frame.
//
// Methods 3 and 4 (QC_METHOD_ZSTD_STREAM): one zstd context runs over the
// frames of a window and is flushed at the end of each, so a frame decodes
// completely once the frames before it in its window have. Methods 5 and 6
// (QC_METHOD_LZ4_STREAM) are windows of LZ4 blocks, each compressed with
// the last 64 KiB of the window before it as its dictionary; the rules
// below hold for both kinds, and a window holds frames of one kind. A window begins
// at each stream's start (ResetState), before a frame that would take it
// past kFramedWindowBytes, and after a frame the stage stores (one whose
// packed pair is not smaller than its plain bytes, which the unpacker
// never decodes). Unpacking decodes a method-3 frame only on top of the
// very frames it was packed after, with no failed Decode or ResetState
// since the window's restart.
//
// Methods 7 and 8 (QC_METHOD_ZSTD_LONG) are the zstd window of methods 3
// and 4 with long-distance matching and a window of up to 128 MiB
// (windowLog 27): a frame may refer back to any frame of its window.
#ifndef QCPACK_PLUGINS_FRAMED_CODEC_H_
#define QCPACK_PLUGINS_FRAMED_CODEC_H_

#include <cstdint>

#include "qcpack/plugin.h"

namespace qcpack {

// The method byte of a packed pair.
enum FramedMethod : uint8_t {
  kFramedZstd = 1,
  kFramedLz4 = 2,
  kFramedZstdWindow = 3,   // the window goes on from the previous frame
  kFramedZstdRestart = 4,  // a new window begins with this frame
  kFramedLz4Window = 5,    // the LZ4 window goes on from the previous frame
  kFramedLz4Restart = 6,   // a new LZ4 window begins with this frame
  kFramedLongWindow = 7,   // the long zstd window goes on from the previous frame
  kFramedLongRestart = 8,  // a new long zstd window begins with this frame
};
// How far back an LZ4 block reaches.
constexpr uint32_t kFramedLz4History = 64u << 10;

constexpr uint32_t kFramedHeaderSize = 5;
constexpr uint32_t kFramedWindowHeaderSize = 9;
// A window holds at most 4 MiB of plain bytes, and zstd's window
// (windowLog 22) reaches back over all of them. Unpacking refuses a zstd
// frame that asks for a larger window, so a decoder holds at most 4 MiB
// of history.
constexpr int kFramedWindowLog = 22;
constexpr uint32_t kFramedWindowBytes = uint32_t(1) << kFramedWindowLog;
// The long window: 128 MiB, with the same bound for the unpacker.
constexpr int kFramedLongWindowLog = 27;
constexpr uint32_t kFramedLongWindowBytes = uint32_t(1) << kFramedLongWindowLog;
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
