// The options of each command, as main fills them from the command line.
#ifndef QCPACK_TOOLS_COMMANDS_H_
#define QCPACK_TOOLS_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/base/select.h"
#include "tools/qcpack/crypto/identity_file.h"
#include "tools/qcpack/crypto/keys.h"
#include "tools/qcpack/pack/walk.h"

namespace qcpack_cli {

struct PackOptions {
  std::vector<std::string> paths;
  Selection selection;  // --exclude
  WalkSettings walk;    // -C, and the selection (pointed to by main)
  std::string output = "-";
  bool force = false;  // replace an existing output
  bool compress = false;
  int method = 1;  // QC_METHOD_ZSTD
  int level = 3;
  bool encrypt = false;
  uint16_t cipher = 1;  // AES-256-GCM
  KeySource key;
  // -r, -R: the recipient lines, checked; with them encrypt is set, the
  // cipher is 3 or 4, and no key is asked for.
  std::string recipients;
  unsigned jobs = 1;
  bool forceTty = false;
  bool verbose = false;
  bool walkOrder = false;  // runs in walk order, not ordered by name
  bool longGroups = false;  // --long: groups and zstd's window of up to 128 MiB
  // --base: an archive this one is a level of: files unchanged since it
  // are kept there, not packed again. Its keys: `key` or `identities`.
  std::string base;
  IdentitySource identities;
};

struct UnpackOptions {
  std::string archive = "-";
  std::string directory = ".";
  Selection selection;      // the names asked for, and --exclude
  bool toStdout = false;    // -O: files' bytes to standard output, nothing restored
  bool force = false;
  bool skipOld = false;    // --skip-old-files: what is there stays, without a word
  bool keepModes = false;  // -p (the default as root): modes as stored, whatever the umask
  int sameOwner = -1;      // owners given back: 1 yes, 0 no, -1 when root
  bool numericOwner = false;  // by number, not by name
  bool xattrs = false;        // give back user.* extended attributes
  bool acls = false;          // give back ACLs
  bool allowUnencrypted = false;  // with a key given, accept an unencrypted archive
  bool verifyOnly = false;  // verify: restore nothing
  // --base-dir: where a level's bases are looked for (else beside it).
  std::string baseDir;
  // Restoring from a base of a level: only these entries (in order), none
  // of the base's own bases, and no summary of its own: what it restored
  // is added to `fromBases`, for the level's.
  const std::vector<uint64_t>* entries = nullptr;
  struct Totals {
    uint64_t entries = 0;
    uint64_t bytes = 0;
  };
  Totals* fromBases = nullptr;
  KeySource key;
  IdentitySource identities;  // -i: for an archive packed to recipients
  unsigned jobs = 1;
  bool forceTty = false;
  bool verbose = false;
};

struct ListOptions {
  std::string archive = "-";
  KeySource key;  // format 2 with -e: the names are encrypted
  IdentitySource identities;  // -i
  bool allowUnencrypted = false;
  Selection selection;  // the names asked for, and --exclude
  bool json = false;    // one JSON object a line
  bool verbose = false;
  bool forceTty = false;
};

struct MountOptions {
  std::string archive;
  std::string directory;
  KeySource key;
  IdentitySource identities;  // -i
  bool allowUnencrypted = false;
  bool foreground = false;  // -f: stay in the foreground, saying what happens on standard error
  uint64_t cacheBytes = uint64_t(256) << 20;  // --cache-size: decoded groups held
  bool cacheGiven = false;  // --cache-size was given (else long groups may raise it)
  bool forceTty = false;
  bool verbose = false;
  // --base-dir: where a level's bases are looked for (else beside it).
  std::string baseDir;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_COMMANDS_H_
