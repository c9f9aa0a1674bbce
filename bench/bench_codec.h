// What the compression, cipher and scaling benchmarks share: the methods,
// zstd and LZ4 called directly, and the corpus compressed block by block.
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
  int method;  // QC_METHOD_ZSTD or QC_METHOD_LZ4
  int level;
};
extern const CodecMethod kZstd3;
extern const CodecMethod kLz4;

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

// A source compressed in pieces of pieceSize bytes, one after another.
struct BlockSet {
  Bytes arena;
  std::vector<PackedBlock> blocks;
  uint32_t pieceSize = 0;
  uint64_t plainLength = 0;
};

// The source compressed by the plug-in (raw = false, its Encode output) or
// by zstd/LZ4 directly, made once. Null, with the benchmark skipped, when
// it cannot be made.
const BlockSet* CompressedBlocksOrSkip(benchmark::State& state, Bytes& source,
                                       const CodecMethod& method, bool raw);

}  // namespace qcbench

#endif  // QCPACK_BENCH_BENCH_CODEC_H_
