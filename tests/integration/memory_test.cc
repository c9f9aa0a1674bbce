// Per-stream memory does not grow with the stream's length: a 1 GiB
// stream packed and unpacked on the fly peaks no higher than a 16 MiB one,
// give or take 64 MiB, in every configuration this build has. A memory
// property, measured by the kernel's resident-set high-water mark; only in
// optimised builds without sanitizers (whose shadow memory and quarantine
// would measure themselves).
//
// QCPACK_MEMORY_GIB=N makes the long stream N GiB (for a run by hand under
// /usr/bin/time -v; see docs/reliability.md).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/hosts.h"

using namespace qctest;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QCPACK_MEMORY_UNMEASURABLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QCPACK_MEMORY_UNMEASURABLE 1
#endif
#endif
#if !defined(NDEBUG)
#define QCPACK_MEMORY_UNMEASURABLE 1
#endif

namespace {

constexpr size_t kBlock = 1 << 16;
constexpr size_t kPool = 4 << 20;
const char* const kMemoryKey = "memory test key";

// The stream's bytes, block by block, from a pool of text: compressible,
// not periodic, and regenerated on the unpacking side to compare.
class Source {
 public:
  Source() : pool_(TextBytes(kPool, 11)) {
    for (size_t i = 0; i < kPool; i += 997) pool_[i] = static_cast<unsigned char>(i >> 10);
  }
  const unsigned char* Block(uint64_t index) const {
    return pool_.data() + (index * 40503) % (kPool - kBlock);
  }

 private:
  Bytes pool_;
};

class CheckingSink : public QCStreamUnpacker {
 public:
  explicit CheckingSink(const Source* s) : source(s) { InitQCStreamUnpacker(); }
  void UnpackedHeader(QC_STREAM* h) override {
    if (h->streamId == QC_STREAM_ID_CRPT) ++markers;
  }
  void UnpackedData(unsigned char* data, unsigned long length) override {
    while (length != 0 && !mismatch) {
      const size_t inBlock = position % kBlock;
      const size_t k = std::min<size_t>(length, kBlock - inBlock);
      if (std::memcmp(data, source->Block(position / kBlock) + inBlock, k) != 0) mismatch = true;
      data += k;
      length -= k;
      position += k;
    }
  }
  const Source* source;
  uint64_t position = 0;
  int markers = 0;
  bool mismatch = false;
};

// Hands everything straight to the unpacker: nothing is kept.
class PipePacker : public QCStreamPacker {
 public:
  explicit PipePacker(QCStreamUnpacker* u) : sink(u) {}
  void PackedHeader(QC_STREAM* h) override {
    QC_STREAM copy;
    copy.CopyFrom(h);
    copy.firstPiece = h->firstPiece;
    sink->PackedData(&copy);
  }
  void PackedBytes(unsigned char* data, unsigned long length) override { sink->PackedData(data, length); }
  QCStreamUnpacker* sink;
};

long ReadHwmKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

[[maybe_unused]] long ReadRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Starts a new high-water mark at the present resident size.
bool ResetHwm() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

struct Measured {
  long peakGrowthKiB;
  std::string failure;
};

// Packs and unpacks one stream of `length` bytes; the peak resident size
// during the run above `baseline` (taken once, before any run, so memory
// that an earlier run left with the allocator does not hide growth).
[[maybe_unused]] Measured PackAndUnpack(const Source& source, uint16_t compression, uint16_t encryption, uint64_t length,
                       long baseline) {
  ResetHwm();
  Measured run{0, ""};
  {
    CheckingSink sink(&source);
    PipePacker packer(&sink);
    if (packer.InitQCStreamPacker(compression, encryption, QString(kMemoryKey), nullptr) != 0) {
      return {0, "init"};
    }
    QC_STREAM h = MakeHeader("LONG", length);
    packer.Start(&h);
    Bytes block(kBlock);  // the host's buffer, refilled for every Add
    for (uint64_t at = 0, index = 0; at < length; at += kBlock, ++index) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, length - at));
      std::memcpy(block.data(), source.Block(index), n);
      packer.Add(block.data(), n);
    }
    if (sink.mismatch || sink.position != length) run.failure = "restored bytes differ";
    if (sink.markers != 0) run.failure = "damage reported";
  }
  run.peakGrowthKiB = ReadHwmKiB() - baseline;
  return run;
}

TEST(Memory, PeakDoesNotGrowWithTheStreamLength) {
#ifdef QCPACK_MEMORY_UNMEASURABLE
  GTEST_SKIP() << "measured only in optimised builds without sanitizers";
#else
  if (!ResetHwm()) GTEST_SKIP() << "this kernel cannot reset the high-water mark";
  QCAddUnpackKey(QString(kMemoryKey));
  const uint64_t gib = std::getenv("QCPACK_MEMORY_GIB") ? std::strtoull(std::getenv("QCPACK_MEMORY_GIB"), nullptr, 10) : 1;
  const uint64_t kShort = 16ull << 20, kLong = gib << 30;
  const struct { const char* name; uint16_t compression, encryption; } configs[] = {
      {"plain", 0, 0}, {"zstd", FRAMED_STREAM_ALGORITHM, 0}, {"aes", 0, 1}, {"chacha", 0, 2},
      {"zstd-chacha", FRAMED_STREAM_ALGORITHM, 2},
  };
  Source source;
  const long baseline = ReadRssKiB();
  for (const auto& c : configs) {
    SCOPED_TRACE(c.name);
    Measured shortRun = PackAndUnpack(source, c.compression, c.encryption, kShort, baseline);
    if (shortRun.failure == "init") continue;  // a built-in plug-in this build lacks
    ASSERT_EQ(shortRun.failure, "");
    Measured longRun = PackAndUnpack(source, c.compression, c.encryption, kLong, baseline);
    ASSERT_EQ(longRun.failure, "");
    std::printf("[ memory ] %-12s peak growth: %lld MiB stream %ld KiB, %llu MiB stream %ld KiB\n", c.name,
                static_cast<long long>(kShort >> 20), shortRun.peakGrowthKiB,
                static_cast<unsigned long long>(kLong >> 20), longRun.peakGrowthKiB);
    EXPECT_LT(longRun.peakGrowthKiB - shortRun.peakGrowthKiB, 64 * 1024);
  }
  QCClearUnpackKeys();
#endif
}

}  // namespace
