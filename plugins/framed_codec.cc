#include "plugins/framed_codec.h"

#include <lz4.h>
#include <lz4hc.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "plugins/settings.h"
#include "qcpack/settings.h"
#include "qcpack/stream.h"
#include "records/endian.h"

namespace qcpack {
namespace {

// LZ4 fast mode takes an acceleration of 1 and more; level 0 is the
// library's default speed, level -k an acceleration of k.
constexpr int kLz4MaxAcceleration = 65537;

int Lz4Acceleration(int level) {
  if (level >= 0) return 1;
  return level < -kLz4MaxAcceleration ? kLz4MaxAcceleration : -level;
}

class FramedCodec final : public QCoDec {
 public:
  FramedCodec() = default;
  FramedCodec(const FramedCodec&) = delete;
  FramedCodec& operator=(const FramedCodec&) = delete;
  ~FramedCodec() override { Close(); }

  const char* GetName() const override { return "framed zstd/LZ4"; }
  uint32_t GetVersion() const override { return 1; }
  uint32_t GetCapabilities() const override { return QC_CAPABILITY_INPUT_IN_PLACE; }
  uint32_t GetMaxPackedLength(uint32_t plainLength) const override {
    const size_t bound = std::max<size_t>(ZSTD_compressBound(plainLength),
                                          size_t(LZ4_compressBound(int(std::min<uint32_t>(
                                              plainLength, LZ4_MAX_INPUT_SIZE)))));
    return uint32_t(std::min<size_t>(kFramedHeaderSize + bound, UINT32_MAX));
  }
  uint16_t GetAlgorithm() const override { return FRAMED_STREAM_ALGORITHM; }
  int IsOpen() const override { return mode_ != 0; }

  int Open(int mode) override;
  int Close() override;
  int Encode(QC_CODEC_DATA* data) override;
  int Decode(QC_CODEC_DATA* data) override;
  int GetInputBuffer(unsigned char** buffer, uint32_t* capacity) override;

 private:
  int OpenForPacking();
  int OpenForUnpacking();
  // Compresses into output_ after the header; the block's size, or 0.
  size_t Compress(const unsigned char* plain, uint32_t n);

  int mode_ = 0;
  int method_ = 0;
  int level_ = 0;
  std::unique_ptr<unsigned char[]> input_;
  uint32_t inputCapacity_ = 0;
  std::unique_ptr<unsigned char[]> output_;
  size_t outputCapacity_ = 0;
  ZSTD_CCtx* cctx_ = nullptr;
  ZSTD_DCtx* dctx_ = nullptr;
  std::unique_ptr<unsigned char[]> lz4State_;  // LZ4_stream_t or LZ4_streamHC_t
};

int FramedCodec::Open(int mode) {
  Close();
  int failed = 1;
  try {
    if (mode == CODEC_MODE_PACK) failed = OpenForPacking();
    if (mode == CODEC_MODE_UNPACK) failed = OpenForUnpacking();
  } catch (const std::bad_alloc&) {
    failed = 1;
  }
  if (failed) {
    Close();
    return 1;
  }
  mode_ = mode;
  return 0;
}

int FramedCodec::OpenForPacking() {
  const CompressionSetting s = CurrentCompressionSetting();
  method_ = s.method;
  level_ = s.level;
  size_t bound = 0;
  if (method_ == kFramedZstd) {
    level_ = std::clamp(level_, ZSTD_minCLevel(), ZSTD_maxCLevel());
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return 1;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level_))) return 1;
    bound = ZSTD_compressBound(kFramedPackCapacity);
  } else if (method_ == kFramedLz4) {
    if (level_ > 0) {
      level_ = std::min(level_, LZ4HC_CLEVEL_MAX);
      lz4State_.reset(new unsigned char[size_t(LZ4_sizeofStateHC())]);
    } else {
      lz4State_.reset(new unsigned char[size_t(LZ4_sizeofState())]);
    }
    bound = size_t(LZ4_compressBound(int(kFramedPackCapacity)));
  } else {
    return 1;
  }
  input_.reset(new unsigned char[kFramedPackCapacity]);
  inputCapacity_ = kFramedPackCapacity;
  outputCapacity_ = kFramedHeaderSize + bound;
  output_.reset(new unsigned char[outputCapacity_]);
  return 0;
}

int FramedCodec::OpenForUnpacking() {
  dctx_ = ZSTD_createDCtx();
  if (dctx_ == nullptr) return 1;
  input_.reset(new unsigned char[kFramedUnpackCapacity]);
  inputCapacity_ = kFramedUnpackCapacity;
  output_.reset(new unsigned char[kFramedMaxPlain]);
  outputCapacity_ = kFramedMaxPlain;
  return 0;
}

int FramedCodec::Close() {
  mode_ = 0;
  ZSTD_freeCCtx(cctx_);
  cctx_ = nullptr;
  ZSTD_freeDCtx(dctx_);
  dctx_ = nullptr;
  lz4State_.reset();
  input_.reset();
  output_.reset();
  inputCapacity_ = 0;
  outputCapacity_ = 0;
  return 0;
}

int FramedCodec::GetInputBuffer(unsigned char** buffer, uint32_t* capacity) {
  if (buffer != nullptr) *buffer = input_.get();
  if (capacity != nullptr) *capacity = inputCapacity_;
  return mode_ != 0 ? 0 : 1;
}

size_t FramedCodec::Compress(const unsigned char* plain, uint32_t n) {
  unsigned char* out = output_.get() + kFramedHeaderSize;
  const size_t room = outputCapacity_ - kFramedHeaderSize;
  if (method_ == kFramedZstd) {
    const size_t r = ZSTD_compress2(cctx_, out, room, plain, n);
    return ZSTD_isError(r) ? 0 : r;
  }
  const char* src = reinterpret_cast<const char*>(plain);
  char* dst = reinterpret_cast<char*>(out);
  const int r = level_ > 0
                    ? LZ4_compress_HC_extStateHC(lz4State_.get(), src, dst, int(n), int(room), level_)
                    : LZ4_compress_fast_extState(lz4State_.get(), src, dst, int(n), int(room),
                                                 Lz4Acceleration(level_));
  return r > 0 ? size_t(r) : 0;
}

int FramedCodec::Encode(QC_CODEC_DATA* data) {
  if (data == nullptr) return 1;
  data->packedData = nullptr;
  data->packedLength = 0;
  const uint32_t n = data->plainLength;
  if (mode_ != CODEC_MODE_PACK || n > inputCapacity_ || (data->plainData == nullptr && n != 0)) {
    return 1;
  }
  // Compressing 0 bytes still needs a readable source.
  const unsigned char* plain = n != 0 ? data->plainData : input_.get();
  const size_t block = Compress(plain, n);
  if (block == 0) return 1;
  output_[0] = static_cast<unsigned char>(method_);
  Store32(output_.get() + 1, n);
  data->packedData = output_.get();
  data->packedLength = uint32_t(kFramedHeaderSize + block);
  return 0;
}

int FramedCodec::Decode(QC_CODEC_DATA* data) {
  if (data == nullptr) return 1;
  data->plainData = nullptr;
  data->plainLength = 0;
  const unsigned char* packed = data->packedData;
  const uint32_t length = data->packedLength;
  if (mode_ != CODEC_MODE_UNPACK || packed == nullptr || length < kFramedHeaderSize) return 1;
  const uint32_t plainSize = Load32(packed + 1);
  if (plainSize > outputCapacity_) return 1;
  const unsigned char* block = packed + kFramedHeaderSize;
  const uint32_t blockSize = length - kFramedHeaderSize;
  unsigned char* out = output_.get();
  if (packed[0] == kFramedZstd) {
    const size_t r = ZSTD_decompressDCtx(dctx_, out, plainSize, block, blockSize);
    if (ZSTD_isError(r) || r != plainSize) return 1;
  } else if (packed[0] == kFramedLz4) {
    if (blockSize > uint32_t(INT_MAX)) return 1;
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block),
                                      reinterpret_cast<char*>(out), int(blockSize), int(plainSize));
    if (r < 0 || uint32_t(r) != plainSize) return 1;
  } else {
    return 1;
  }
  data->plainData = out;
  data->plainLength = plainSize;
  return 0;
}

}  // namespace

QCoDec* NewFramedCodec() { return new (std::nothrow) FramedCodec(); }

}  // namespace qcpack
