// Helpers shared by the tests of the built-in plug-ins.
#ifndef QCPACK_TESTS_PLUGINS_PLUGIN_TEST_UTIL_H_
#define QCPACK_TESTS_PLUGINS_PLUGIN_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

#include "plugins/key_store.h"
#include "qcpack/plugin.h"
#include "qcpack/settings.h"
#include "qcpack/stream.h"
#include "support/hosts.h"

namespace qctest {

// A child made by fork(), which runs the fork handlers, and one made by the
// system call alone, which runs none: only the process itself can tell
// that it is not its parent.
inline pid_t ForkWithHandlers() { return fork(); }
inline pid_t ForkWithoutHandlers() {
#ifdef SYS_fork
  return pid_t(syscall(SYS_fork));
#else
  return pid_t(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

// Puts the compression setting back when the test ends.
class CompressionSettingGuard {
 public:
  CompressionSettingGuard() { QCGetCompressionMethod(&method_, &level_); }
  ~CompressionSettingGuard() { QCSetCompressionMethod(method_, level_); }

 private:
  int method_ = 0;
  int level_ = 0;
};

// Packing at a scrypt cost the tests can afford, and an empty key ring,
// for the test's lifetime.
class CheapKeysGuard {
 public:
  explicit CheapKeysGuard(qcpack::ScryptCost cost = {4, 1, 1})
      : saved_(qcpack::PackingScryptCost()) {
    qcpack::SetPackingScryptCost(cost);
    QCClearUnpackKeys();
  }
  ~CheapKeysGuard() {
    qcpack::SetPackingScryptCost(saved_);
    QCClearUnpackKeys();
  }

 private:
  qcpack::ScryptCost saved_;
};

using CoDecPtr = std::unique_ptr<QCoDec>;
using EnDecPtr = std::unique_ptr<QEnDec>;

// Encodes or decodes one buffer; the result, or nothing when the call fails.
template <typename PlugIn>
std::optional<Bytes> EncodeWith(PlugIn* p, const Bytes& plain) {
  QC_CODEC_DATA d = {uint32_t(plain.size()), const_cast<unsigned char*>(plain.data()), 0, nullptr};
  if (p->Encode(&d) != 0) {
    if (d.packedData != nullptr || d.packedLength != 0) ADD_FAILURE() << "a failed Encode names a result";
    return std::nullopt;
  }
  if (d.packedData == nullptr) return Bytes();
  return Bytes(d.packedData, d.packedData + d.packedLength);
}

template <typename PlugIn>
std::optional<Bytes> DecodeWith(PlugIn* p, const Bytes& packed) {
  QC_CODEC_DATA d = {0, nullptr, uint32_t(packed.size()), const_cast<unsigned char*>(packed.data())};
  if (p->Decode(&d) != 0) {
    if (d.plainData != nullptr || d.plainLength != 0) ADD_FAILURE() << "a failed Decode names a result";
    return std::nullopt;
  }
  if (d.plainData == nullptr) return Bytes();
  return Bytes(d.plainData, d.plainData + d.plainLength);
}

inline bool Contains(const Bytes& haystack, const unsigned char* needle, size_t n) {
  return n != 0 && std::search(haystack.begin(), haystack.end(), needle, needle + n) != haystack.end();
}

}  // namespace qctest

#endif  // QCPACK_TESTS_PLUGINS_PLUGIN_TEST_UTIL_H_
