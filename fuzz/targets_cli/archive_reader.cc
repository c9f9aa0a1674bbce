// Fuzz target: the CLI's archive reader. The input is an archive of
// either format, read from memory the way `qcpack verify` reads a file: the header, the key
// check of an encrypted one (the key is FuzzKeyText(); an archive to
// recipients is opened with FuzzIdentityText()), and every entry
// scanned, unpacked and checked, with nothing written and nothing said.
// It must never crash, hang or end in anything but 0, 1 (damage) or 2.
// When verify finds nothing wrong, what list shows is what unpack
// restores: the same names, each of the same type, and files, folders and
// links of the same size, mode and target.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/archive_input.h"
#include "tools/qcpack/run.h"

namespace qcfuzz {
namespace {

using qcpack_cli::SecretBytes;

// The identities the tool is given for an input: the fuzz identity for an
// archive of format 2 whose first header says it is to recipients (any
// other archive given an identity and no key is refused at once, and the
// key comes from the opener, not from an option).
qcpack_cli::IdentitySource IdentitiesFor(const uint8_t* data, size_t size) {
  static const std::string file = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qcpack-fuzz-identity-XXXXXX";
    const int fd = mkstemp(&path[0]);
    QCFUZZ_CHECK(fd >= 0);
    const std::string text = std::string(FuzzIdentityText()) + "\n";
    QCFUZZ_CHECK(write(fd, text.data(), text.size()) == ssize_t(text.size()));
    close(fd);
    static const std::string removed = path;
    std::atexit([] { unlink(removed.c_str()); });
    return path;
  }();
  // The magic (8), then the header record's type (1), length (4), version (2) and flags (2).
  const size_t flagsAt = sizeof qcpack_cli::format::kMagic + 5 + 2;
  qcpack_cli::IdentitySource identities;
  if (size >= flagsAt + 2 && std::memcmp(data, qcpack_cli::format::kMagic, sizeof qcpack_cli::format::kMagic) == 0 &&
      (data[flagsAt] & qcpack_cli::format::kFlagRecipients) != 0) {
    identities.files.push_back(file);
  }
  return identities;
}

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
  int Open(const qcpack_cli::KeyHeader& header, qcpack_cli::Console& console,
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
    id += char(header.derivation);  // format 2 hashes the key text first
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

// The opener the tool is given: the fuzz key, through the kept MAC keys.
qcpack_cli::ArchiveKeyOpener OpenerOf(MacKeys& macKeys, qcpack_cli::Console& console) {
  return [&macKeys, &console](const qcpack_cli::KeyHeader& header, SecretBytes* key, SecretBytes* macKey) {
    return macKeys.Open(header, console, key, macKey);
  };
}

int Verify(const uint8_t* data, size_t size, unsigned jobs, MacKeys& macKeys) {
  qcpack_cli::Console::Settings settings;
  settings.silent = true;
  qcpack_cli::Console console(settings);
  qcpack_cli::ArchiveInput input;
  input.OpenMemory(data, size, "the fuzz input");
  qcpack_cli::UnpackOptions options;
  options.verifyOnly = true;
  options.jobs = jobs;
  options.identities = IdentitiesFor(data, size);
  const int rc = qcpack_cli::UnpackArchive(input, options, OpenerOf(macKeys, console), console);
  // The status is the console's own, whatever path returned it.
  QCFUZZ_CHECK(rc == 0 || rc == qcpack_cli::kExitDamage || rc == qcpack_cli::kExitError);
  QCFUZZ_CHECK((rc == 0) == (!console.HadDamage() && !console.HadError()));
  return rc;
}

// What an entry is, for holding the listing against the restored tree:
// from a line of list --json, its name (as JSON has it), type and, but for
// hard links and devices, mode, size and link target.
std::string Shown(const std::string& line) {
  auto field = [&](const char* name, const char* stop) {
    const size_t at = line.find(name);
    if (at == std::string::npos) return std::string();
    const size_t from = at + std::strlen(name);
    return line.substr(from, line.find(stop, from) - from);
  };
  const std::string type = field("\"type\":\"", "\"");
  std::string shown = field("{\"path\":", ",\"type\":") + " " + type;
  if (type == "hardlink" || type == "chardev" || type == "blockdev") return shown;
  if (type != "symlink") shown += " " + field("\"mode\":\"", "\"");
  shown += " " + field("\"size\":", ",");
  if (type == "symlink") shown += " " + field("\"target\":", line.find(",\"uid\"") != std::string::npos ? ",\"uid\"" : "}");
  return shown;
}

std::map<std::string, std::string>* restoredTree = nullptr;
std::string restoredRoot;

int AddRestored(const char* path, const struct stat* st, int, struct FTW*) {
  std::string name = path;
  if (name == restoredRoot) return 0;
  qcpack_cli::Entry e;
  e.path = name.substr(restoredRoot.size() + 1);
  e.mode = st->st_mode & 07777;
  if (S_ISDIR(st->st_mode)) {
    e.type = qcpack_cli::EntryType::kDirectory;
  } else if (S_ISLNK(st->st_mode)) {
    e.type = qcpack_cli::EntryType::kSymlink;
    char target[4097];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    e.target.assign(target, n > 0 ? size_t(n) : 0);
  } else if (S_ISFIFO(st->st_mode)) {
    e.type = qcpack_cli::EntryType::kFifo;
  } else {
    e.type = qcpack_cli::EntryType::kFile;
    e.size = uint64_t(st->st_size);
  }
  const std::string line = qcpack_cli::EntryJson(e);
  (*restoredTree)[line.substr(0, line.find(",\"type\":"))] = Shown(line);
  return 0;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path) == 0 ? 0 : -1; }

// The lines list writes, through a file in memory.
std::string ListLines(const uint8_t* data, size_t size, MacKeys& macKeys) {
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  QCFUZZ_CHECK(out != nullptr);
  int rc = 0;
  {
    qcpack_cli::Console::Settings settings;
    settings.quiet = true;
    settings.listing = out;
    qcpack_cli::Console console(settings);
    qcpack_cli::ArchiveInput input;
    input.OpenMemory(data, size, "the fuzz input");
    qcpack_cli::ListOptions options;
    options.json = true;
    options.identities = IdentitiesFor(data, size);
    rc = qcpack_cli::ListArchive(input, options, OpenerOf(macKeys, console), console);
  }
  std::fclose(out);
  std::string lines(text, length);
  std::free(text);
  QCFUZZ_CHECK(rc == 0);  // an archive that verifies lists
  return lines;
}

// Restores the archive below a new folder and holds what is there against
// what list shows.
void ListedIsRestored(const uint8_t* data, size_t size, MacKeys& macKeys) {
  std::map<std::string, std::string> listed;
  bool devices = false;
  const std::string lines = ListLines(data, size, macKeys);
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    const std::string line = lines.substr(at, end - at);
    at = end == std::string::npos ? lines.size() : end + 1;
    devices = devices || line.find("\"type\":\"chardev\"") != std::string::npos ||
              line.find("\"type\":\"blockdev\"") != std::string::npos;
    listed[line.substr(0, line.find(",\"type\":"))] = Shown(line);
  }
  // Only root makes devices.
  if (devices && geteuid() != 0) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qcpack-fuzz-XXXXXX";
  QCFUZZ_CHECK(mkdtemp(&root[0]) != nullptr);
  int rc = 0;
  {
    qcpack_cli::Console::Settings settings;
    settings.silent = true;
    qcpack_cli::Console console(settings);
    qcpack_cli::ArchiveInput input;
    input.OpenMemory(data, size, "the fuzz input");
    qcpack_cli::UnpackOptions options;
    options.directory = root;
    options.keepModes = true;
    options.jobs = 1;
    options.identities = IdentitiesFor(data, size);
    rc = qcpack_cli::UnpackArchive(input, options, OpenerOf(macKeys, console), console);
  }
  std::map<std::string, std::string> restored;
  restoredTree = &restored;
  restoredRoot = root;
  nftw(root.c_str(), AddRestored, 16, FTW_PHYS);
  nftw(root.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  restoredTree = nullptr;
  QCFUZZ_CHECK(rc == 0);  // an archive that verifies unpacks
  for (const auto& r : restored) {
    auto l = listed.find(r.first);
    if (l == listed.end()) {
      // A folder that holds what is listed, made on the way.
      QCFUZZ_CHECK(r.second.find(" directory ") != std::string::npos);
      continue;
    }
    // A hard link is a file on disk, of its target's size and mode.
    const bool link = l->second.size() >= 9 && l->second.compare(l->second.size() - 9, 9, " hardlink") == 0;
    QCFUZZ_CHECK(link ? r.second.find(" file ") != std::string::npos
                      : r.second == l->second || l->second.find(" chardev") != std::string::npos ||
                            l->second.find(" blockdev") != std::string::npos);
  }
  for (const auto& l : listed) QCFUZZ_CHECK(restored.count(l.first) != 0);
}

}  // namespace

int FuzzArchiveReader(const uint8_t* data, size_t size) {
  EnsureFuzzKey();
  static MacKeys macKeys;
  const int rc = Verify(data, size, 1, macKeys);
  // An archive that verifies does so however many workers share it.
  if (rc == 0) QCFUZZ_CHECK(Verify(data, size, 3, macKeys) == 0);
  if (rc == 0) ListedIsRestored(data, size, macKeys);
  return 0;
}

}  // namespace qcfuzz
