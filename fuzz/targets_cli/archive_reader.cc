// Fuzz target: the CLI's archive reader. The input is an archive of
// either format, read from memory the way `qcpack verify` reads a file: the header, the key
// check of an encrypted one (the key is FuzzKeyText()), and every entry
// scanned, unpacked and checked, with nothing written and nothing said.
// It must never crash, hang or end in anything but 0, 1 (damage) or 2.
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "tools/qcpack/io/archive_input.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format1/format.h"

namespace qcfuzz {
namespace {

using qcpack_cli::SecretBytes;

SecretBytes FuzzKeySecret() {
  const size_t n = std::strlen(FuzzKeyText());
  SecretBytes key(n);
  std::memcpy(key.data(), FuzzKeyText(), n);
  key.resize(n);
  return key;
}

// scrypt at the tool's own cost takes tens of milliseconds, so the MAC
// keys of the few salts seen lately are kept; a derivation dearer than
// the tool's default is refused (as a reader error), which keeps every
// input fast and its memory bounded.
class MacKeys {
 public:
  int Open(const qcpack_cli::format1::ArchiveHeader& header, qcpack_cli::Console& console,
           SecretBytes* key, SecretBytes* macKey) {
    const qcpack_cli::KdfParams& kdf = header.kdf;
    const qcpack_cli::KdfParams usual;
    const uint64_t cost = (uint64_t(128) * kdf.r * kdf.p) << (kdf.log2N & 63);
    const uint64_t usualCost = (uint64_t(128) * usual.r * usual.p) << usual.log2N;
    if (kdf.log2N > 20 || cost > usualCost) {
      console.Error("key derivation dearer than the tool's own");
      return qcpack_cli::kExitError;
    }
    *key = FuzzKeySecret();
    std::string id(reinterpret_cast<const char*>(header.salt), sizeof header.salt);
    id += char(kdf.log2N);
    id += char(kdf.r);
    id += char(kdf.p);
    id += char(header.version);  // format 2 hashes the key text first
    auto it = keys_.find(id);
    if (it == keys_.end()) {
      SecretBytes derived;
      std::string error;
      if (!qcpack_cli::DeriveArchiveMacKey(header, *key, &derived, &error)) {
        console.Error(error);
        return qcpack_cli::kExitError;
      }
      if (keys_.size() >= 8) keys_.clear();
      it = keys_.emplace(id, std::move(derived)).first;
    }
    SecretBytes copy(it->second.size());
    std::memcpy(copy.data(), it->second.data(), it->second.size());
    copy.resize(it->second.size());
    *macKey = std::move(copy);
    return qcpack_cli::CheckArchiveKey(header, *macKey, console);
  }

 private:
  std::map<std::string, SecretBytes> keys_;
};

int Verify(const uint8_t* data, size_t size, unsigned jobs, MacKeys& macKeys) {
  qcpack_cli::Console::Settings settings;
  settings.silent = true;
  qcpack_cli::Console console(settings);
  qcpack_cli::ArchiveInput input;
  input.OpenMemory(data, size, "the fuzz input");
  qcpack_cli::UnpackOptions options;
  options.verifyOnly = true;
  options.jobs = jobs;
  const int rc = qcpack_cli::UnpackArchive(
      input, options,
      [&](const qcpack_cli::format1::ArchiveHeader& header, SecretBytes* key, SecretBytes* macKey) {
        return macKeys.Open(header, console, key, macKey);
      },
      console);
  // The status is the console's own, whatever path returned it.
  QCFUZZ_CHECK(rc == 0 || rc == qcpack_cli::kExitDamage || rc == qcpack_cli::kExitError);
  QCFUZZ_CHECK((rc == 0) == (!console.HadDamage() && !console.HadError()));
  return rc;
}

}  // namespace

int FuzzArchiveReader(const uint8_t* data, size_t size) {
  EnsureFuzzKey();
  static MacKeys macKeys;
  const int rc = Verify(data, size, 1, macKeys);
  // An archive that verifies does so however many workers share it.
  if (rc == 0) QCFUZZ_CHECK(Verify(data, size, 3, macKeys) == 0);
  return 0;
}

}  // namespace qcfuzz
