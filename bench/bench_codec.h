// What the compression, cipher and scaling benchmarks share: the methods,
// zstd and LZ4 called directly, and the corpus compressed block by block.
// The window rows (one long stream under method 3 beside one zstd call
// over the same bytes) are registered with the others.
#ifndef QCPACK_BENCH_BENCH_CODEC_H_
#define QCPACK_BENCH_BENCH_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/bench_common.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace qcbench {

struct CodecMethod {
  const char* name;
  int method;  // QC_METHOD_ZSTD, QC_METHOD_LZ4 or QC_METHOD_ZSTD_STREAM
  int level;
};
extern const CodecMethod kZstd3;
extern const CodecMethod kLz4;
// zstd level 3 with one window across the frames of a stream.
extern const CodecMethod kZstd3Window;

// The piece the compression stage cuts: the plug-in's buffer capacity,
// at most 65,535 bytes.
uint32_t CodecPieceSize();

// zstd's and LZ4's one-shot block calls, with their contexts kept.
class RawCodec {
 public:
  explicit RawCodec(const CodecMethod& method);
  ~RawCodec();
  RawCodec(const RawCodec&) = delete;
  RawCodec& operator=(const RawCodec&) = delete;
  // 0 on failure.
  size_t Compress(const unsigned char* in, size_t n, unsigned char* out, size_t cap);
  size_t Decompress(const unsigned char* in, size_t n, unsigned char* out, size_t cap);

 private:
  CodecMethod method;
  ZSTD_CCtx* cctx = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  std::vector<unsigned char> lz4State;
};

struct PackedBlock {
  uint64_t offset;
  uint64_t packedLength;
  uint32_t plainLength;
  // The block did not shrink: the packer stores such a block as it is and
  // the unpacker passes it on without decoding, so the decode rows skip it.
  bool Stored() const { return packedLength >= plainLength; }
};

// A source compressed in the pieces the packer cuts: each 1 MiB Add on
// its own, in pieces of pieceSize bytes and a shorter last one.
struct BlockSet {
  Bytes arena;
  std::vector<PackedBlock> blocks;
  // The first block of each Add, and blocks.size() at the end.
  std::vector<size_t> addStart;
  uint32_t pieceSize = 0;
  uint64_t plainLength = 0;
};

// Calls fn(offset, length) for the pieces of Add a of a source of length
// bytes, cut as the packer's stages cut them.
template <typename Fn>
void ForEachPiece(uint64_t length, size_t a, uint32_t piece, Fn&& fn) {
  const uint64_t begin = uint64_t(a) * kAddSize;
  const uint64_t end = begin + AddLength(length, a);
  for (uint64_t at = begin; at < end; at += piece) {
    fn(at, static_cast<uint32_t>(std::min<uint64_t>(piece, end - at)));
  }
}

// The source compressed by the plug-in (raw = false, its Encode output) or
// by zstd/LZ4 directly, made once. Null, with the benchmark skipped, when
// it cannot be made.
const BlockSet* CompressedBlocksOrSkip(benchmark::State& state, Bytes& source,
                                       const CodecMethod& method, bool raw);

}  // namespace qcbench

#endif  // QCPACK_BENCH_BENCH_CODEC_H_
