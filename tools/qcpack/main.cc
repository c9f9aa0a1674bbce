// qcpack: pack files, directories and links into an archive, list it,
// verify it, unpack it.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <qcpack/qcpack.h>

#include "tools/qcpack/commands.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/base/select.h"
#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {
namespace {

const char kUsage[] =
    "usage: qcpack pack [-z] [-e] [options] [-o ARCHIVE|-] [-f] [-C DIR] PATH...\n"
    "       qcpack unpack [options] [-C DIR] [-f] [-p] [-O] ARCHIVE|- [NAME|PATTERN...]\n"
    "       qcpack list [-v] [--json] [keys] ARCHIVE|- [NAME|PATTERN...]\n"
    "       qcpack verify [options] ARCHIVE|- [NAME|PATTERN...]\n"
    "\n"
    "pack:\n"
    "  -o, --output ARCHIVE   write the archive there (default: standard output); a\n"
    "                         .ARCHIVE.partial.* left by a pack that was killed is named\n"
    "  -f, --force            replace an existing ARCHIVE (else it is refused)\n"
    "  -z, --compress         compress (zstd level 3 unless told otherwise)\n"
    "      --method zstd|lz4  compression method\n"
    "      --level N          compression level\n"
    "  -e, --encrypt          encrypt and authenticate the archive\n"
    "      --cipher aes|chacha  AES-256-GCM (default) or ChaCha20-Poly1305; needs -e\n"
    "                         with -e, names, sizes, times and link targets are encrypted\n"
    "                         too: list needs the key\n"
    "      --walk-order       runs of small files in walk order (default: ordered by name\n"
    "                         extension, then name, over 64 MiB of the walk: smaller)\n"
    "      --format 2         the archive format written, the only one: format 1 is read\n"
    "                         only (unpack, list and verify read it)\n"
    "  -C, --directory DIR    find the PATHs below DIR (names are stored without it)\n"
    "  -T, --files-from FILE  pack the PATHs named in FILE too, one a line (- for standard input)\n"
    "      --null             -T: names end with a zero byte, not a newline\n"
    "      --one-file-system  leave out what is on another file system than its PATH\n"
    "      --xattrs           pack / unpack: keep extended attributes (user.*), as tar\n"
    "      --acls             pack / unpack: keep ACLs (system.posix_acl_*)\n"
    "unpack:\n"
    "  -C, --directory DIR    restore below DIR (default: the current directory)\n"
    "  -f, --force, --overwrite  replace existing files, links and empty directories; of\n"
    "                         two entries of one name the later wins, as tar\n"
    "      --keep-old-files   refuse to replace what is there, naming the first 10, then a\n"
    "                         count (exit 2; the default)\n"
    "      --skip-old-files   leave what is there as it is, without a word\n"
    "      --same-owner       give entries their stored owner and group (the default as root)\n"
    "      --no-same-owner    leave them to whoever unpacks (the default otherwise)\n"
    "      --numeric-owner    by the stored numbers, not by user and group names\n"
    "  -O, --to-stdout        write the files' bytes to standard output, in archive order;\n"
    "                         nothing is restored\n"
    "  -p, --preserve-permissions  modes exactly as stored, set-user-ID and set-group-ID\n"
    "                         bits only with the stored owner (the default as root, as\n"
    "                         tar; --same-permissions is the same)\n"
    "      --no-same-permissions  the umask applies and set-user-ID and set-group-ID\n"
    "                         bits are dropped (the default otherwise)\n"
    "keys (pack -e, and unpack, verify or list of an encrypted archive):\n"
    "      --key-file FILE    read the key from FILE (a trailing newline is not part of it)\n"
    "      --key-fd N         read the key from descriptor N\n"
    "                         else $QCPACK_KEY_FILE names a key file, else the key is asked for\n"
    "                         on the terminal (twice when packing), even when standard\n"
    "                         input is a pipe\n"
    "                         pack: a key option without -e is a usage error (it does not\n"
    "                         imply -e)\n"
    "      --allow-unencrypted  unpack, verify, list: accept an unencrypted archive although\n"
    "                         a key is given (else refused: exit 2)\n"
    "selection (every command):\n"
    "      --exclude PATTERN  leave out entries whose name, or any trailing part of it\n"
    "                         (c and b/c of a/b/c), matches PATTERN, as tar does\n"
    "      --exclude-from FILE  the same for each pattern in FILE, one a line\n"
    "                         unpack, list and verify take only the NAMEs (and what is\n"
    "                         below them) and the entries a PATTERN (*, ?, [) matches\n"
    "list:\n"
    "      --json             JSON Lines: one JSON object an entry, a line each\n"
    "common:\n"
    "  -j, --jobs N           worker threads (default: the number of processors)\n"
    "  -v, --verbose          name entries as they go; list: modes, times, packed sizes, methods\n"
    "                         pack, unpack, verify: on a terminal and with -v, end with a\n"
    "                         summary line (entries, bytes, archive size and ratio, time;\n"
    "                         verify: intact or not)\n"
    "  -q, --quiet            no progress bar, no warnings, and without -v no summary\n"
    "      --progress         draw a progress bar on standard error even when not a terminal\n"
    "      --no-progress      never draw one\n"
    "      --force-tty        write an archive to, or read one from, a terminal\n"
    "  -h, --help             this help\n"
    "  -V, --version          the version\n"
    "\n"
    "Exit status: 0 success, 1 damage found (each damaged entry is named) or a file\n"
    "changed while it was packed, 2 usage or input/output error or a wrong key,\n"
    "130 interrupted.\n";

enum LongOnly {
  kMethod = 1000,
  kLevel,
  kCipher,
  kKeyFile,
  kKeyFd,
  kProgress,
  kNoProgress,
  kForceTty,
  kVersion,
  kFormat,
  kByExtension,
  kWalkOrder,
  kAllowUnencrypted,
  kExclude,
  kExcludeFrom,
  kNull,
  kJson,
  kOneFileSystem,
  kNumericOwner,
  kSameOwner,
  kNoSameOwner,
  kXattrs,
  kAcls,
  kNoSamePermissions,
  kSkipOldFiles,
  kKeepOldFiles,
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "qcpack: %s (see qcpack --help)\n", message.c_str());
  return kExitError;
}

bool ParseNumber(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

unsigned DefaultJobs() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : (n > 64 ? 64 : n);
}

struct Parsed {
  PackOptions pack;
  UnpackOptions unpack;
  ListOptions list;
  std::vector<std::string> operands;
  bool quiet = false;
  int progress = -1;  // -1: when standard error is a terminal
  bool help = false;
};

int Parse(const std::string& command, int argc, char** argv, Parsed* p) {
  const bool isPack = command == "pack";
  const bool isUnpack = command == "unpack";
  std::string shortOptions = "+:hvqj:";
  if (isPack) shortOptions += "o:zefC:T:";
  if (isUnpack) shortOptions += "C:fpO";
  std::vector<struct option> longOptions = {
      {"help", no_argument, nullptr, 'h'},       {"verbose", no_argument, nullptr, 'v'},
      {"quiet", no_argument, nullptr, 'q'},      {"jobs", required_argument, nullptr, 'j'},
      {"progress", no_argument, nullptr, kProgress},
      {"no-progress", no_argument, nullptr, kNoProgress},
      {"force-tty", no_argument, nullptr, kForceTty},
  };
  longOptions.push_back({"key-file", required_argument, nullptr, kKeyFile});
  longOptions.push_back({"key-fd", required_argument, nullptr, kKeyFd});
  if (!isPack) longOptions.push_back({"allow-unencrypted", no_argument, nullptr, kAllowUnencrypted});
  longOptions.push_back({"exclude", required_argument, nullptr, kExclude});
  longOptions.push_back({"exclude-from", required_argument, nullptr, kExcludeFrom});
  if (command == "list") longOptions.push_back({"json", no_argument, nullptr, kJson});
  if (isPack || isUnpack) {
    longOptions.push_back({"xattrs", no_argument, nullptr, kXattrs});
    longOptions.push_back({"acls", no_argument, nullptr, kAcls});
  }
  if (isPack) {
    longOptions.push_back({"force", no_argument, nullptr, 'f'});
    longOptions.push_back({"directory", required_argument, nullptr, 'C'});
    longOptions.push_back({"files-from", required_argument, nullptr, 'T'});
    longOptions.push_back({"null", no_argument, nullptr, kNull});
    longOptions.push_back({"one-file-system", no_argument, nullptr, kOneFileSystem});
    longOptions.push_back({"output", required_argument, nullptr, 'o'});
    longOptions.push_back({"compress", no_argument, nullptr, 'z'});
    longOptions.push_back({"encrypt", no_argument, nullptr, 'e'});
    longOptions.push_back({"method", required_argument, nullptr, kMethod});
    longOptions.push_back({"level", required_argument, nullptr, kLevel});
    longOptions.push_back({"cipher", required_argument, nullptr, kCipher});
    longOptions.push_back({"format", required_argument, nullptr, kFormat});
    longOptions.push_back({"walk-order", no_argument, nullptr, kWalkOrder});
    // The default now; still taken, as archives were made with it.
    longOptions.push_back({"by-extension", no_argument, nullptr, kByExtension});
  }
  if (isUnpack) {
    longOptions.push_back({"directory", required_argument, nullptr, 'C'});
    longOptions.push_back({"force", no_argument, nullptr, 'f'});
    longOptions.push_back({"preserve-permissions", no_argument, nullptr, 'p'});
    longOptions.push_back({"same-permissions", no_argument, nullptr, 'p'});
    longOptions.push_back({"no-same-permissions", no_argument, nullptr, kNoSamePermissions});
    longOptions.push_back({"overwrite", no_argument, nullptr, 'f'});
    longOptions.push_back({"skip-old-files", no_argument, nullptr, kSkipOldFiles});
    longOptions.push_back({"keep-old-files", no_argument, nullptr, kKeepOldFiles});
    longOptions.push_back({"to-stdout", no_argument, nullptr, 'O'});
    longOptions.push_back({"numeric-owner", no_argument, nullptr, kNumericOwner});
    longOptions.push_back({"same-owner", no_argument, nullptr, kSameOwner});
    longOptions.push_back({"no-same-owner", no_argument, nullptr, kNoSameOwner});
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});

  // Options may follow operands, as with most tools; "--" ends them.
  std::vector<char*> args(argv, argv + argc);
  std::vector<std::string> operands;
  KeySource key;
  unsigned jobs = DefaultJobs();
  bool verbose = false;
  bool forceTty = false;
  bool methodSet = false;
  bool levelSet = false;
  bool cipherSet = false;
  bool allowUnencrypted = false;
  bool force = false;
  bool skipOld = false;
  int samePermissions = -1;  // -1: as root only, as tar does
  bool zeroEnded = false;
  std::vector<std::string> excludes;
  std::vector<std::string> excludeFiles;
  std::vector<std::string> nameFiles;
  std::string directory;
  opterr = 0;
  optind = 1;
  int index = 0;
  while (optind < static_cast<int>(args.size())) {
    const int c = getopt_long(static_cast<int>(args.size()), args.data(), shortOptions.c_str(),
                              longOptions.data(), &index);
    if (c == -1) {
      if (optind < static_cast<int>(args.size())) {
        if (std::strcmp(args[optind - 1], "--") == 0) {
          for (int i = optind; i < static_cast<int>(args.size()); ++i) operands.push_back(args[i]);
          break;
        }
        operands.push_back(args[optind]);
        ++optind;
      }
      continue;
    }
    long n = 0;
    switch (c) {
      case 'h': p->help = true; break;
      case 'v': verbose = true; break;
      case 'q': p->quiet = true; break;
      case 'j':
        if (!ParseNumber(optarg, 1, 256, &n)) return UsageError("-j wants a number from 1 to 256");
        jobs = static_cast<unsigned>(n);
        break;
      case kProgress: p->progress = 1; break;
      case kNoProgress: p->progress = 0; break;
      case kForceTty: forceTty = true; break;
      case kKeyFile: key.file = optarg; break;
      case kKeyFd:
        if (!ParseNumber(optarg, 0, 1 << 20, &n)) return UsageError("--key-fd wants a descriptor number");
        key.fd = static_cast<int>(n);
        break;
      case 'o': p->pack.output = optarg; break;
      case 'z': p->pack.compress = true; break;
      case 'e': p->pack.encrypt = true; break;
      case kMethod:
        if (std::strcmp(optarg, "zstd") == 0) {
          p->pack.method = QC_METHOD_ZSTD;
        } else if (std::strcmp(optarg, "lz4") == 0) {
          p->pack.method = QC_METHOD_LZ4;
        } else {
          return UsageError("unknown compression method '" + std::string(optarg) + "' (zstd or lz4)");
        }
        methodSet = true;
        break;
      case kLevel:
        if (!ParseNumber(optarg, -100, 22, &n)) return UsageError("--level wants a number up to 22");
        p->pack.level = static_cast<int>(n);
        levelSet = true;
        break;
      case kCipher:
        if (std::strcmp(optarg, "aes") == 0) {
          p->pack.cipher = 1;
        } else if (std::strcmp(optarg, "chacha") == 0) {
          p->pack.cipher = 2;
        } else {
          return UsageError("unknown cipher '" + std::string(optarg) + "' (aes or chacha)");
        }
        cipherSet = true;
        break;
      case kFormat:
        // Format 2 is all pack writes; archives of format 1 are only read.
        if (ParseNumber(optarg, 1, 1, &n)) {
          return UsageError("format 1 is read only (unpack, list and verify read it); pack writes format 2");
        }
        if (!ParseNumber(optarg, 2, 2, &n)) return UsageError("--format wants 2");
        break;
      case kWalkOrder: p->pack.walkOrder = true; break;
      case kByExtension: p->pack.walkOrder = false; break;
      case 'C': directory = optarg; break;
      case 'T': nameFiles.push_back(optarg); break;
      case 'O': p->unpack.toStdout = true; break;
      case kNull: zeroEnded = true; break;
      case kOneFileSystem: p->pack.walk.oneFileSystem = true; break;
      case kNumericOwner: p->unpack.numericOwner = true; break;
      case kSameOwner: p->unpack.sameOwner = 1; break;
      case kNoSameOwner: p->unpack.sameOwner = 0; break;
      case kXattrs: p->pack.walk.xattrs = p->unpack.xattrs = true; break;
      case kAcls: p->pack.walk.acls = p->unpack.acls = true; break;
      case kExclude: excludes.push_back(optarg); break;
      case kExcludeFrom: excludeFiles.push_back(optarg); break;
      case kJson: p->list.json = true; break;
      case 'f': force = true; skipOld = false; break;
      case kSkipOldFiles: skipOld = true; force = false; break;
      case kKeepOldFiles: skipOld = force = false; break;
      case 'p': samePermissions = 1; break;
      case kNoSamePermissions: samePermissions = 0; break;
      case kAllowUnencrypted: allowUnencrypted = true; break;
      case ':': return UsageError("option '" + std::string(args[optind - 1]) + "' needs a value");
      default: return UsageError("unknown option '" + std::string(args[optind - 1]) + "' for " + command);
    }
  }
  if (p->help) return 0;
  for (const std::string& file : excludeFiles) {
    std::string error;
    if (!ReadNameList(file, false, &excludes, &error)) return UsageError("--exclude-from: " + error);
  }
  Selection selection;
  for (const std::string& pattern : excludes) selection.Exclude(pattern);
  if (isPack) {
    for (const std::string& file : nameFiles) {
      std::string error;
      if (!ReadNameList(file, zeroEnded, &operands, &error)) return UsageError("-T: " + error);
    }
    p->pack.walk.directory = directory;
    p->pack.selection = selection;
    if ((methodSet || levelSet) && !p->pack.compress) p->pack.compress = true;
    if (p->pack.method == QC_METHOD_LZ4 && !levelSet) p->pack.level = 0;
    // A key without -e would otherwise give a plaintext archive without a word.
    if (!p->pack.encrypt && (cipherSet || !key.file.empty() || key.fd >= 0)) {
      return UsageError(std::string(cipherSet ? "--cipher" : !key.file.empty() ? "--key-file" : "--key-fd") +
                        " needs -e (it does not imply it)");
    }
    if (operands.empty() && nameFiles.empty()) return UsageError("pack needs at least one PATH");
    p->pack.force = force;
    p->pack.paths = operands;
    p->pack.key = key;
    p->pack.jobs = jobs;
    p->pack.verbose = verbose;
    p->pack.forceTty = forceTty;
  } else {
    if (operands.empty()) return UsageError(command + " needs an ARCHIVE (or - for standard input)");
    if (!directory.empty()) p->unpack.directory = directory;
    for (size_t i = 1; i < operands.size(); ++i) selection.Want(operands[i]);
    if (p->unpack.toStdout && command != "unpack") return UsageError("-O is for unpack");
    p->unpack.selection = p->list.selection = selection;
    p->unpack.archive = p->list.archive = operands[0];
    p->unpack.key = p->list.key = key;
    p->unpack.jobs = jobs;
    p->unpack.verbose = p->list.verbose = verbose;
    p->unpack.forceTty = p->list.forceTty = forceTty;
    p->unpack.verifyOnly = command == "verify";
    p->unpack.force = force;
    p->unpack.skipOld = skipOld;
    p->unpack.keepModes = samePermissions == -1 ? geteuid() == 0 : samePermissions == 1;
    p->unpack.allowUnencrypted = p->list.allowUnencrypted = allowUnencrypted;
  }
  return 0;
}

}  // namespace
}  // namespace qcpack_cli

int main(int argc, char** argv) {
  using namespace qcpack_cli;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitError;
  }
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "-V" || command == "--version" || command == "version") {
    std::printf("qcpack %s (archive format %u; reads 1 and 2)\n", QCPACK_VERSION_STRING, unsigned(format::kVersion));
    return 0;
  }
  if (command != "pack" && command != "unpack" && command != "list" && command != "verify") {
    return UsageError("unknown command '" + command + "'");
  }
  Parsed parsed;
  if (int rc = Parse(command, argc - 1, argv + 1, &parsed)) return rc;
  if (parsed.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  parsed.pack.walk.selection = &parsed.pack.selection;
  InstallSignalHandlers();
  Console::Settings settings;
  settings.quiet = parsed.quiet;
  settings.progress = parsed.quiet ? false : parsed.progress == -1 ? isatty(STDERR_FILENO) != 0 : parsed.progress == 1;
  // The listing must not mix with an archive on standard output.
  settings.listing = (command == "pack" && parsed.pack.output == "-") || parsed.unpack.toStdout ? stderr : stdout;
  settings.command = command;
  // On a terminal, and with -v, a pass through the archive ends with a summary line.
  const bool verbose = command == "pack" ? parsed.pack.verbose : parsed.unpack.verbose;
  settings.summary =
      command != "list" && (verbose || settings.progress || (!parsed.quiet && isatty(STDERR_FILENO) != 0));
  Console console(settings);
  int rc;
  if (command == "pack") {
    rc = RunPack(parsed.pack, console);
  } else if (command == "list") {
    rc = RunList(parsed.list, console);
  } else {
    rc = RunUnpack(parsed.unpack, console);
  }
  console.StopProgress();
  return rc;
}
