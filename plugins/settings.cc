// QCSetCompressionMethod and QCGetCompressionMethod: one atomic word holds
// the method and the level together. The key ring is in key_store.cc.
#include "qcpack/settings.h"

#include <atomic>
#include <cstdint>

#include "plugins/settings.h"

namespace qcpack {
namespace {

constexpr uint64_t Pack(int method, int level) {
  return uint64_t(uint32_t(method)) << 32 | uint32_t(level);
}

std::atomic<uint64_t> gSetting{Pack(kDefaultCompressionMethod, kDefaultCompressionLevel)};

}  // namespace

CompressionSetting CurrentCompressionSetting() {
  const uint64_t v = gSetting.load(std::memory_order_acquire);
  return {int(uint32_t(v >> 32)), int(uint32_t(v))};
}

}  // namespace qcpack

int QCSetCompressionMethod(int method, int level) {
  if (method != QC_METHOD_ZSTD && method != QC_METHOD_LZ4 && method != QC_METHOD_ZSTD_STREAM &&
      method != QC_METHOD_LZ4_STREAM && method != QC_METHOD_ZSTD_LONG) {
    return 1;
  }
  qcpack::gSetting.store(qcpack::Pack(method, level), std::memory_order_release);
  return 0;
}

void QCGetCompressionMethod(int* method, int* level) {
  const qcpack::CompressionSetting s = qcpack::CurrentCompressionSetting();
  if (method != nullptr) *method = s.method;
  if (level != nullptr) *level = s.level;
}
