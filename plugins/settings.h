// The packing method and level of compression 2750, shared by every
// packer in the process.
#ifndef QCPACK_PLUGINS_SETTINGS_H_
#define QCPACK_PLUGINS_SETTINGS_H_

namespace qcpack {

constexpr int kDefaultCompressionMethod = 1;  // QC_METHOD_ZSTD
constexpr int kDefaultCompressionLevel = 3;

// Both values in one read, so a packer never sees the method of one call
// of QCSetCompressionMethod with the level of another.
struct CompressionSetting {
  int method;
  int level;
};
CompressionSetting CurrentCompressionSetting();

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_SETTINGS_H_
