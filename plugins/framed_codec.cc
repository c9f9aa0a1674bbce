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

// The chain of a window: where a window begins, and how each frame of it
// moves the chain on. A continuing frame carries the chain's check as it
// stood before the frame, so it decodes only on the exact frames it was
// packed after: zstd restores the same bytes from the same packed bytes.
constexpr uint64_t kWindowChainStart = 0x9E3779B97F4A7C15u;

uint64_t ChainStep(uint64_t chain, uint64_t word) {
  const uint64_t x = (chain ^ word) * 0x9E3779B97F4A7C15u;
  return x << 31 | x >> 33;
}

uint64_t ChainFrame(uint64_t chain, uint32_t plainSize, const unsigned char* block, size_t n) {
  chain = ChainStep(chain, plainSize);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) chain = ChainStep(chain, Load64(block + i));
  if (i < n) {
    unsigned char tail[8] = {};
    std::memcpy(tail, block + i, n - i);
    chain = ChainStep(chain, Load64(tail));
  }
  return ChainStep(chain, n);
}

uint32_t ChainCheck(uint64_t chain) { return uint32_t(chain ^ chain >> 32); }

// zstd's block header (3 bytes, little-endian): the last-block bit, the
// type (0 raw, 1 RLE, 2 compressed) and the size.
constexpr uint32_t kZstdBlockHeader = 3;
uint32_t RawBlockHeader(uint32_t size) { return size << 3; }

// Whether a flushed part of a zstd frame is raw blocks alone that hold n
// bytes, none of them the frame's last: zstd then changed nothing of what
// its decoder keeps but the window, which holds the n bytes.
bool OnlyRawBlocks(const unsigned char* block, size_t size, uint32_t n) {
  size_t at = 0;
  uint64_t held = 0;
  while (at + kZstdBlockHeader <= size) {
    const uint32_t h = uint32_t(block[at]) | uint32_t(block[at + 1]) << 8 | uint32_t(block[at + 2]) << 16;
    if ((h & 7) != 0) return false;  // not raw, or the last block
    at += kZstdBlockHeader + (h >> 3);
    held += h >> 3;
  }
  return at == size && held == n;
}

bool IsWindowSetting(int method) {
  return method == QC_METHOD_ZSTD_STREAM || method == QC_METHOD_LZ4_STREAM || method == QC_METHOD_ZSTD_LONG;
}
bool IsWindowFrame(unsigned char method) { return method >= kFramedZstdWindow && method <= kFramedLongRestart; }
// Continuing and restarting bytes of one kind of window differ by one.
bool IsRestartFrame(unsigned char method) {
  return method == kFramedZstdRestart || method == kFramedLz4Restart || method == kFramedLongRestart;
}
unsigned char RestartOf(unsigned char method) {
  return IsRestartFrame(method) ? method : static_cast<unsigned char>(method + 1);
}
bool IsLz4WindowFrame(unsigned char method) { return method == kFramedLz4Window || method == kFramedLz4Restart; }
bool IsLongWindowFrame(unsigned char method) { return method == kFramedLongWindow || method == kFramedLongRestart; }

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
    return uint32_t(std::min<size_t>(kFramedWindowHeaderSize + bound, UINT32_MAX));
  }
  uint16_t GetAlgorithm() const override { return FRAMED_STREAM_ALGORITHM; }
  int IsOpen() const override { return mode_ != 0; }

  int Open(int mode) override;
  int Close() override;
  int Encode(QC_CODEC_DATA* data) override;
  int Decode(QC_CODEC_DATA* data) override;
  int GetInputBuffer(unsigned char** buffer, uint32_t* capacity) override;
  int ResetState() override;
  int SetOption(int option, long value) override;

 private:
  int OpenForPacking();
  int OpenForUnpacking();
  // Compresses into output_ after the header; the block's size, or 0.
  size_t Compress(const unsigned char* plain, uint32_t n);
  // Frames of methods 3 to 8: fills output_, header included; its size, or 0.
  size_t EncodeInWindow(const unsigned char* plain, uint32_t n);
  // The block of one window frame after its header, into `out`; its size,
  // or SIZE_MAX when it fails. restart: the window begins with it.
  size_t CompressInWindow(const unsigned char* plain, uint32_t n, bool restart, unsigned char* out, size_t room);
  // Restores an LZ4 window frame's block into output_ and keeps its bytes
  // as history. 0 = success.
  int DecodeLz4InWindow(const unsigned char* block, size_t blockSize, uint32_t plainSize);
  // Restores a packed pair into output_. 0 = success.
  int Restore(const unsigned char* packed, uint32_t length, uint32_t* plainSize);
  // A frame the stage stored, inside a long window: its bytes go into the
  // window as the raw block the packer's zstd made of them. 0 = success.
  int TakeStored(const unsigned char* plain, uint32_t n);
  // Restores a pair of methods 3 to 8 into output_. 0 = success.
  int DecodeInWindow(const unsigned char* packed, uint32_t length, uint32_t plainSize);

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
  // LZ4 windows: the last kFramedLz4History bytes of the window so far;
  // packing, with room for one frame after them, which is compressed there
  // so that the history runs on without a break.
  std::unique_ptr<unsigned char[]> lz4History_;
  uint32_t lz4HistorySize_ = 0;

  // The window of methods 3 to 8. Packing: cctx_ or the LZ4 stream runs
  // over the frames of the window. Unpacking: windowDctx_, made on the
  // first zstd window frame, and windowOpen_ while the window's frames so
  // far have all decoded; windowKind_, the restart byte the window began with.
  ZSTD_DCtx* windowDctx_ = nullptr;
  unsigned char windowKind_ = 0;
  bool restartNext_ = true;
  bool windowOpen_ = false;
  uint32_t windowBytes_ = 0;  // packing: plain bytes in the window so far
  uint64_t windowChain_ = kWindowChainStart;  // over the window's frames so far
  // Unpacking: the stored frame the next Decode hands over (0: none).
  uint32_t storedNext_ = 0;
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
  size_t header = kFramedHeaderSize;
  if (method_ == QC_METHOD_ZSTD || method_ == QC_METHOD_ZSTD_STREAM || method_ == QC_METHOD_ZSTD_LONG) {
    level_ = std::clamp(level_, ZSTD_minCLevel(), ZSTD_maxCLevel());
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return 1;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level_))) return 1;
    if (method_ == QC_METHOD_ZSTD_STREAM) {
      // The same window at every level: it spans the whole window of
      // frames, and the unpacker's bound on memory is one number.
      if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, kFramedWindowLog))) {
        return 1;
      }
      header = kFramedWindowHeaderSize;
    }
    if (method_ == QC_METHOD_ZSTD_LONG) {
      // As zstd's --long: matches found across the whole 128 MiB window.
      if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, kFramedLongWindowLog)) ||
          ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_enableLongDistanceMatching, 1))) {
        return 1;
      }
      header = kFramedWindowHeaderSize;
    }
    bound = ZSTD_compressBound(kFramedPackCapacity);
  } else if (method_ == QC_METHOD_LZ4_STREAM) {
    level_ = std::min(level_, LZ4HC_CLEVEL_MAX);
    lz4State_.reset(new unsigned char[size_t(level_ > 0 ? LZ4_sizeofStateHC() : LZ4_sizeofState())]);
    lz4History_.reset(new unsigned char[kFramedLz4History + kFramedPackCapacity]);
    header = kFramedWindowHeaderSize;
    bound = size_t(LZ4_compressBound(int(kFramedPackCapacity)));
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
  outputCapacity_ = header + bound;
  output_.reset(new unsigned char[outputCapacity_]);
  return 0;
}

int FramedCodec::OpenForUnpacking() {
  dctx_ = ZSTD_createDCtx();
  if (dctx_ == nullptr) return 1;
  input_.reset(new unsigned char[kFramedUnpackCapacity]);
  inputCapacity_ = kFramedUnpackCapacity;
  // One byte beyond the largest frame: a window frame that would restore
  // more than its plainSize shows by writing it.
  output_.reset(new unsigned char[kFramedMaxPlain + 1]);
  outputCapacity_ = kFramedMaxPlain;
  return 0;
}

int FramedCodec::Close() {
  mode_ = 0;
  ZSTD_freeCCtx(cctx_);
  cctx_ = nullptr;
  ZSTD_freeDCtx(dctx_);
  dctx_ = nullptr;
  ZSTD_freeDCtx(windowDctx_);
  windowDctx_ = nullptr;
  ResetState();
  lz4State_.reset();
  lz4History_.reset();
  lz4HistorySize_ = 0;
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
  if (IsWindowSetting(method_)) {
    const size_t packed = EncodeInWindow(plain, n);
    if (packed == 0) return 1;
    data->packedData = output_.get();
    data->packedLength = uint32_t(packed);
    return 0;
  }
  const size_t block = Compress(plain, n);
  if (block == 0) return 1;
  output_[0] = static_cast<unsigned char>(method_);
  Store32(output_.get() + 1, n);
  data->packedData = output_.get();
  data->packedLength = uint32_t(kFramedHeaderSize + block);
  return 0;
}

int FramedCodec::SetOption(int option, long value) {
  if (option != QC_OPTION_STORED_FRAME || value < 0) return 1;
  if (mode_ == CODEC_MODE_PACK) {
    // Throttled: the window never saw these bytes, and the unpacker may
    // put them in its own; only a restart keeps the two alike.
    if (method_ != QC_METHOD_ZSTD_LONG) return 1;
    restartNext_ = true;
    return 0;
  }
  storedNext_ = 0;
  if (mode_ != CODEC_MODE_UNPACK || !windowOpen_ || windowKind_ != kFramedLongRestart) return 1;
  if (value == 0 || value > long(kFramedMaxPlain)) {
    // A frame the window cannot take: a frame after it that leans on it fails.
    windowOpen_ = false;
    return 1;
  }
  storedNext_ = uint32_t(value);
  return 0;
}

int FramedCodec::TakeStored(const unsigned char* plain, uint32_t n) {
  if (!windowOpen_ || windowKind_ != kFramedLongRestart || windowDctx_ == nullptr) return 1;
  unsigned char head[kZstdBlockHeader];
  const uint32_t h = RawBlockHeader(n);
  head[0] = static_cast<unsigned char>(h);
  head[1] = static_cast<unsigned char>(h >> 8);
  head[2] = static_cast<unsigned char>(h >> 16);
  ZSTD_outBuffer out = {output_.get(), size_t(n) + 1, 0};
  for (ZSTD_inBuffer in : {ZSTD_inBuffer{head, sizeof head, 0}, ZSTD_inBuffer{plain, n, 0}}) {
    const size_t r = ZSTD_decompressStream(windowDctx_, &out, &in);
    if (ZSTD_isError(r) || in.pos != in.size) return 1;
  }
  if (out.pos != n) return 1;
  windowChain_ = ChainFrame(windowChain_, n, plain, n);
  return 0;
}

int FramedCodec::Decode(QC_CODEC_DATA* data) {
  if (data == nullptr) return 1;
  data->plainData = nullptr;
  data->plainLength = 0;
  if (storedNext_ != 0) {
    const uint32_t n = storedNext_;
    storedNext_ = 0;
    if (data->packedLength == n && data->packedData != nullptr) {
      if (TakeStored(data->packedData, n) != 0) {
        windowOpen_ = false;
        return 1;
      }
      return 0;
    }
    // Not the stored frame announced: the window cannot go on.
    windowOpen_ = false;
  }
  uint32_t plainSize = 0;
  if (Restore(data->packedData, data->packedLength, &plainSize) != 0) {
    // Whatever failed, the window's later frames cannot be trusted to
    // restore their bytes: only a restart opens it again.
    windowOpen_ = false;
    return 1;
  }
  data->plainData = output_.get();
  data->plainLength = plainSize;
  return 0;
}

int FramedCodec::Restore(const unsigned char* packed, uint32_t length, uint32_t* plainSize) {
  if (mode_ != CODEC_MODE_UNPACK || packed == nullptr || length < kFramedHeaderSize) return 1;
  const uint32_t size = Load32(packed + 1);
  if (size > outputCapacity_) return 1;
  const unsigned char* block = packed + kFramedHeaderSize;
  const uint32_t blockSize = length - kFramedHeaderSize;
  unsigned char* out = output_.get();
  if (IsWindowFrame(packed[0])) {
    if (DecodeInWindow(packed, length, size) != 0) return 1;
  } else if (packed[0] == kFramedZstd) {
    const size_t r = ZSTD_decompressDCtx(dctx_, out, size, block, blockSize);
    if (ZSTD_isError(r) || r != size) return 1;
  } else if (packed[0] == kFramedLz4) {
    if (blockSize > uint32_t(INT_MAX)) return 1;
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block),
                                      reinterpret_cast<char*>(out), int(blockSize), int(size));
    if (r < 0 || uint32_t(r) != size) return 1;
  } else {
    return 1;
  }
  *plainSize = size;
  return 0;
}

size_t FramedCodec::EncodeInWindow(const unsigned char* plain, uint32_t n) {
  const uint32_t most = method_ == QC_METHOD_ZSTD_LONG ? kFramedLongWindowBytes : kFramedWindowBytes;
  if (restartNext_ || uint64_t(windowBytes_) + n > most) {
    restartNext_ = true;
    windowBytes_ = 0;
    windowChain_ = kWindowChainStart;
  }
  const unsigned char restart = method_ == QC_METHOD_LZ4_STREAM  ? kFramedLz4Restart
                                : method_ == QC_METHOD_ZSTD_LONG ? kFramedLongRestart
                                                                 : kFramedZstdRestart;
  unsigned char* out = output_.get();
  out[0] = restartNext_ ? restart : static_cast<unsigned char>(restart - 1);
  Store32(out + 1, n);
  Store32(out + 5, restartNext_ ? 0 : ChainCheck(windowChain_));
  unsigned char* block = out + kFramedWindowHeaderSize;
  const size_t blockSize =
      CompressInWindow(plain, n, restartNext_, block, outputCapacity_ - kFramedWindowHeaderSize);
  if (blockSize == SIZE_MAX) {
    // The context holds bytes the unpacker will never see.
    restartNext_ = true;
    return 0;
  }
  windowBytes_ += n;
  const uint64_t before = windowChain_;
  windowChain_ = ChainFrame(windowChain_, n, block, blockSize);
  const size_t packed = kFramedWindowHeaderSize + blockSize;
  const bool restarted = restartNext_;
  // A pair not smaller than the plain bytes makes the stage store the
  // frame, and the unpacker then never decodes it: the next frame cannot
  // lean on its bytes, so it begins a window of its own.
  restartNext_ = packed >= n;
  // But in a long window, a frame that zstd made raw blocks of (bytes
  // that do not compress) is handed to the unpacker as the stage stored it
  // (QC_OPTION_STORED_FRAME), which puts it in its window as those blocks
  // would: the window, and its history of up to 128 MiB, goes on. Not the
  // window's first frame: that one holds the start of the zstd frame.
  if (restartNext_ && method_ == QC_METHOD_ZSTD_LONG && !restarted && n != 0 && OnlyRawBlocks(block, blockSize, n)) {
    windowChain_ = ChainFrame(before, n, plain, n);
    restartNext_ = false;
  }
  return packed;
}

size_t FramedCodec::CompressInWindow(const unsigned char* plain, uint32_t n, bool restart, unsigned char* out,
                                     size_t room) {
  if (method_ == QC_METHOD_ZSTD_STREAM || method_ == QC_METHOD_ZSTD_LONG) {
    if (restart) ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
    if (n == 0) return 0;
    ZSTD_inBuffer in = {plain, n, 0};
    ZSTD_outBuffer o = {out, room, 0};
    // The flush ends the frame's part of the zstd frame on a block
    // boundary: the unpacker restores all n bytes from this pair alone,
    // given the window before it.
    const size_t left = ZSTD_compressStream2(cctx_, &o, &in, ZSTD_e_flush);
    if (ZSTD_isError(left) || left != 0 || in.pos != n) return SIZE_MAX;
    return o.pos;
  }
  // LZ4: the frame goes right after the history, so that the block may
  // refer to all of it; LZ4_saveDict then moves the last 64 KiB of both
  // to the front for the next frame.
  if (n > kFramedPackCapacity) return SIZE_MAX;
  const bool high = level_ > 0;
  void* state = lz4State_.get();
  if (restart) {
    // A full initialization, not a fast reset: a stream packs to the same
    // bytes whatever streams the state packed before it.
    if (high) {
      LZ4_streamHC_t* hc = LZ4_initStreamHC(state, size_t(LZ4_sizeofStateHC()));
      if (hc == nullptr) return SIZE_MAX;
      LZ4_resetStreamHC_fast(hc, level_);  // sets the level on the fresh state
    } else if (LZ4_initStream(state, size_t(LZ4_sizeofState())) == nullptr) {
      return SIZE_MAX;
    }
    lz4HistorySize_ = 0;
  }
  if (n == 0) return 0;
  char* history = reinterpret_cast<char*>(lz4History_.get());
  std::memcpy(history + lz4HistorySize_, plain, n);
  const char* src = history + lz4HistorySize_;
  char* dst = reinterpret_cast<char*>(out);
  const int r = high ? LZ4_compress_HC_continue(static_cast<LZ4_streamHC_t*>(state), src, dst, int(n), int(room))
                     : LZ4_compress_fast_continue(static_cast<LZ4_stream_t*>(state), src, dst, int(n), int(room),
                                                  Lz4Acceleration(level_));
  if (r <= 0) return SIZE_MAX;
  const int kept = high ? LZ4_saveDictHC(static_cast<LZ4_streamHC_t*>(state), history, int(kFramedLz4History))
                        : LZ4_saveDict(static_cast<LZ4_stream_t*>(state), history, int(kFramedLz4History));
  if (kept < 0) return SIZE_MAX;
  lz4HistorySize_ = uint32_t(kept);
  return size_t(r);
}

int FramedCodec::DecodeInWindow(const unsigned char* packed, uint32_t length, uint32_t plainSize) {
  if (length < kFramedWindowHeaderSize) return 1;
  const uint32_t check = Load32(packed + 5);
  const bool lz4 = IsLz4WindowFrame(packed[0]);
  if (IsRestartFrame(packed[0])) {
    if (check != 0) return 1;
    if (lz4) {
      if (lz4History_ == nullptr) lz4History_.reset(new (std::nothrow) unsigned char[kFramedLz4History]);
      if (lz4History_ == nullptr) return 1;
      lz4HistorySize_ = 0;
    } else {
      if (windowDctx_ == nullptr) {
        windowDctx_ = ZSTD_createDCtx();
        if (windowDctx_ == nullptr) return 1;
      }
      // Each kind of window is held to its own bound: a frame of method 4
      // that asks for a long window is refused.
      ZSTD_DCtx_reset(windowDctx_, ZSTD_reset_session_only);
      const int most = IsLongWindowFrame(packed[0]) ? kFramedLongWindowLog : kFramedWindowLog;
      if (ZSTD_isError(ZSTD_DCtx_setParameter(windowDctx_, ZSTD_d_windowLogMax, most))) return 1;
    }
    windowChain_ = kWindowChainStart;
    windowKind_ = packed[0];
  } else if (!windowOpen_ || check != ChainCheck(windowChain_) || windowKind_ != RestartOf(packed[0])) {
    // Not packed right after the frames this window holds: its matches
    // would reach into other bytes than those it was packed against.
    return 1;
  }
  const unsigned char* block = packed + kFramedWindowHeaderSize;
  const size_t blockSize = length - kFramedWindowHeaderSize;
  if (lz4) {
    if (DecodeLz4InWindow(block, blockSize, plainSize) != 0) return 1;
  } else {
    ZSTD_inBuffer in = {block, blockSize, 0};
    // Room for one byte more than plainSize: restoring more shows as such.
    ZSTD_outBuffer out = {output_.get(), size_t(plainSize) + 1, 0};
    const size_t r = ZSTD_decompressStream(windowDctx_, &out, &in);
    if (ZSTD_isError(r) || in.pos != in.size || out.pos != plainSize) return 1;
  }
  windowChain_ = ChainFrame(windowChain_, plainSize, block, blockSize);
  windowOpen_ = true;
  return 0;
}

int FramedCodec::DecodeLz4InWindow(const unsigned char* block, size_t blockSize, uint32_t plainSize) {
  if (plainSize == 0) return blockSize == 0 ? 0 : 1;
  if (blockSize > uint32_t(INT_MAX)) return 1;
  unsigned char* out = output_.get();
  unsigned char* history = lz4History_.get();
  const int r = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(out),
                                              int(blockSize), int(plainSize), reinterpret_cast<const char*>(history),
                                              int(lz4HistorySize_));
  if (r < 0 || uint32_t(r) != plainSize) return 1;
  // The history becomes the last 64 KiB of itself and this frame.
  if (plainSize >= kFramedLz4History) {
    std::memcpy(history, out + (plainSize - kFramedLz4History), kFramedLz4History);
    lz4HistorySize_ = kFramedLz4History;
  } else {
    const uint32_t keep = std::min(lz4HistorySize_, kFramedLz4History - plainSize);
    std::memmove(history, history + (lz4HistorySize_ - keep), keep);
    std::memcpy(history + keep, out, plainSize);
    lz4HistorySize_ = keep + plainSize;
  }
  return 0;
}

int FramedCodec::ResetState() {
  storedNext_ = 0;
  restartNext_ = true;
  windowOpen_ = false;
  windowBytes_ = 0;
  windowChain_ = kWindowChainStart;
  return 0;
}

}  // namespace

QCoDec* NewFramedCodec() { return new (std::nothrow) FramedCodec(); }

}  // namespace qcpack
