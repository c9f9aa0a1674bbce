// qcpack: pack files, directories and links into an archive, list it,
// verify it, unpack it. main reads the command line into Settings through
// the table of options below and hands them to Run (run.h).
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/select.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/crypto/recipient_list.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/crypto/keygen.h"
#include "tools/qcpack/run.h"

namespace qcpack_cli {
namespace {

const char kUsage[] =
    "usage: qcpack pack [-z] [-e | -r RECIPIENT...] [options] [-o ARCHIVE|-] [-f] [-C DIR] PATH...\n"
    "       qcpack unpack [options] [-C DIR] [-f] [-p] [-O] ARCHIVE|- [NAME|PATTERN...]\n"
    "       qcpack list [-v] [--json] [keys] ARCHIVE|- [NAME|PATTERN...]\n"
    "       qcpack verify [options] ARCHIVE|- [NAME|PATTERN...]\n"
    "       qcpack keygen -o IDENTITY [-f] [--passphrase | --passphrase-fd N]\n"
    "       qcpack mount [-f] [--cache-size SIZE] [--base-dir DIR] [keys] ARCHIVE DIR\n"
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
    "      --long             groups of up to 128 MiB, packed with zstd's long window\n"
    "                         (as zstd --long=27): smaller, at the cost of more memory and\n"
    "                         of reading up to 128 MiB for one file; implies -z\n"
    "      --base OLD         a level of OLD: files whose name, size, times, inode and mode\n"
    "                         are as OLD lists them stay in OLD's archives; the new\n"
    "                         archive lists the whole tree and names them (-i: OLD's identity)\n"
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
    "      --base-dir DIR     unpack, verify, mount: look for a level's bases in DIR (default:\n"
    "                         beside the level)\n"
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
    "                         a key or an identity is given (else refused: exit 2)\n"
    "recipients (write-only backups: the packing machine holds no secret):\n"
    "  -r, --recipient LINE   pack: encrypt to this recipient (qcpack-recipient-1:...), as\n"
    "                         keygen printed it; repeatable, up to 64 in all, each of\n"
    "                         which can restore alone; no key is asked for\n"
    "  -R, --recipients-file FILE  pack: the recipients in FILE, one a line (# comments and\n"
    "                         blank lines skipped); repeatable. With -r or -R, names and\n"
    "                         metadata are encrypted as with -e (--cipher picks the AEAD)\n"
    "  -i, --identity FILE    unpack, verify, list: an identity file of keygen's; repeatable\n"
    "      --passphrase-fd N  read the passphrase of a protected identity from descriptor\n"
    "                         N (else it is asked on the terminal)\n"
    "                         an archive that opens with an identity was packed for it by\n"
    "                         whoever had its recipient line: nothing is signed\n"
    "keygen:\n"
    "  -o, --output FILE      write a new identity there (mode 0600; its recipient line goes\n"
    "                         to standard output)\n"
    "  -f, --force            replace an existing FILE (else it is refused)\n"
    "      --passphrase       protect the identity with a passphrase asked on the terminal\n"
    "      --passphrase-fd N  the same, the passphrase read from descriptor N\n"
    "mount (read-only, through FUSE; unmounted by fusermount3, as any FUSE mount):\n"
    "  -f, --foreground       stay in the foreground, damage said on standard error; Ctrl-C\n"
    "                         unmounts (default: in the background, damage said to syslog)\n"
    "      --cache-size SIZE  decoded groups held in memory (default 256M, or what\n"
    "                         reading the tree of long groups through needs; K, M, G)\n"
    "                         the key options and -i as for unpack\n"
    "selection (every command but mount):\n"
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

// What the options say before the command's own checks make options of it.
struct Draft {
  Settings* settings = nullptr;
  std::vector<std::string> operands;
  KeySource key;
  RecipientSource recipients;  // -r, -R
  IdentitySource identities;   // -i, --passphrase-fd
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
};

// Which commands take an option.
enum Commands : unsigned {
  kPack = 1,
  kUnpack = 2,
  kVerify = 4,
  kList = 8,
  kMount = 16,
  kReaders = kUnpack | kVerify | kList,
  kEvery = kPack | kReaders,
};

unsigned CommandBit(const std::string& command) {
  return command == "pack"     ? kPack
         : command == "unpack" ? kUnpack
         : command == "verify" ? kVerify
         : command == "mount"  ? kMount
                               : kList;
}

// Takes an option (its value, or null) into the draft: "" or a usage error.
using Take = std::string (*)(Draft& d, const char* value);

struct Option {
  char letter;        // the short option, or 0
  const char* name;   // the long option, or null
  bool value;         // takes a value
  unsigned commands;  // the commands that take it
  Take take;
};

std::string TakeForce(Draft& d, const char*) {
  d.force = true;
  d.skipOld = false;
  return "";
}

std::string TakeSamePermissions(Draft& d, const char*) {
  d.samePermissions = 1;
  return "";
}

std::string TakeMethod(Draft& d, const char* value) {
  if (std::strcmp(value, "zstd") == 0) {
    d.settings->pack.method = QC_METHOD_ZSTD;
  } else if (std::strcmp(value, "lz4") == 0) {
    d.settings->pack.method = QC_METHOD_LZ4;
  } else {
    return "unknown compression method '" + std::string(value) + "' (zstd or lz4)";
  }
  d.methodSet = true;
  return "";
}

std::string TakeCipher(Draft& d, const char* value) {
  if (std::strcmp(value, "aes") == 0) {
    d.settings->pack.cipher = 1;
  } else if (std::strcmp(value, "chacha") == 0) {
    d.settings->pack.cipher = 2;
  } else {
    return "unknown cipher '" + std::string(value) + "' (aes or chacha)";
  }
  d.cipherSet = true;
  return "";
}

// A size: a number of bytes, or of K, M or G (KiB, MiB, GiB).
std::string TakeCacheSize(Draft& d, const char* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value, &end, 10);
  unsigned shift = 0;
  if (end != value && *end != '\0' && end[1] == '\0') {
    const char unit = *end;
    shift = unit == 'K' || unit == 'k' ? 10 : unit == 'M' || unit == 'm' ? 20 : unit == 'G' || unit == 'g' ? 30 : 64;
    ++end;
  }
  const unsigned long long most = 1ull << 40;  // 1 TiB
  if (errno != 0 || end == value || *end != '\0' || shift == 64 || n == 0 || n > (most >> shift)) {
    return std::string("--cache-size wants a size such as 256M (a number of bytes, or of K, M or G)");
  }
  d.settings->mount.cacheBytes = uint64_t(n) << shift;
  d.settings->mount.cacheGiven = true;
  return std::string();
}

// Every option of every command. The long names make getopt_long's
// table, so an unambiguous abbreviation of one is taken, as before.
const Option kOptions[] = {
    // Every command.
    {'h', "help", false, kEvery | kMount, [](Draft& d, const char*) { d.settings->help = true; return std::string(); }},
    {'v', "verbose", false, kEvery | kMount, [](Draft& d, const char*) { d.verbose = true; return std::string(); }},
    {'q', "quiet", false, kEvery | kMount, [](Draft& d, const char*) { d.settings->quiet = true; return std::string(); }},
    {'j', "jobs", true, kEvery,
     [](Draft& d, const char* v) {
       long n = 0;
       if (!ParseNumber(v, 1, 256, &n)) return std::string("-j wants a number from 1 to 256");
       d.jobs = static_cast<unsigned>(n);
       return std::string();
     }},
    {0, "progress", false, kEvery, [](Draft& d, const char*) { d.settings->progress = 1; return std::string(); }},
    {0, "no-progress", false, kEvery,
     [](Draft& d, const char*) { d.settings->progress = 0; return std::string(); }},
    {0, "force-tty", false, kEvery | kMount, [](Draft& d, const char*) { d.forceTty = true; return std::string(); }},
    {0, "key-file", true, kEvery | kMount, [](Draft& d, const char* v) { d.key.file = v; return std::string(); }},
    {0, "key-fd", true, kEvery | kMount,
     [](Draft& d, const char* v) {
       long n = 0;
       if (!ParseNumber(v, 0, 1 << 20, &n)) return std::string("--key-fd wants a descriptor number");
       d.key.fd = static_cast<int>(n);
       return std::string();
     }},
    {0, "allow-unencrypted", false, kReaders | kMount,
     [](Draft& d, const char*) { d.allowUnencrypted = true; return std::string(); }},
    {0, "base", true, kPack, [](Draft& d, const char* v) { d.settings->pack.base = v; return std::string(); }},
    {0, "base-dir", true, kUnpack | kVerify | kMount,
     [](Draft& d, const char* v) {
       d.settings->unpack.baseDir = v;
       d.settings->mount.baseDir = v;
       return std::string();
     }},
    {'i', "identity", true, kEvery | kMount,
     [](Draft& d, const char* v) { d.identities.files.push_back(v); return std::string(); }},
    {0, "passphrase-fd", true, kEvery | kMount,
     [](Draft& d, const char* v) {
       long n = 0;
       if (!ParseNumber(v, 0, 1 << 20, &n)) return std::string("--passphrase-fd wants a descriptor number");
       d.identities.passphraseFd = static_cast<int>(n);
       return std::string();
     }},
    {0, "exclude", true, kEvery, [](Draft& d, const char* v) { d.excludes.push_back(v); return std::string(); }},
    {0, "exclude-from", true, kEvery,
     [](Draft& d, const char* v) { d.excludeFiles.push_back(v); return std::string(); }},
    {0, "json", false, kList, [](Draft& d, const char*) { d.settings->list.json = true; return std::string(); }},
    {0, "xattrs", false, kPack | kUnpack,
     [](Draft& d, const char*) {
       d.settings->pack.walk.xattrs = d.settings->unpack.xattrs = true;
       return std::string();
     }},
    {0, "acls", false, kPack | kUnpack,
     [](Draft& d, const char*) {
       d.settings->pack.walk.acls = d.settings->unpack.acls = true;
       return std::string();
     }},
    {'f', "force", false, kPack | kUnpack, TakeForce},
    {'C', "directory", true, kPack | kUnpack, [](Draft& d, const char* v) { d.directory = v; return std::string(); }},
    // pack.
    {'T', "files-from", true, kPack, [](Draft& d, const char* v) { d.nameFiles.push_back(v); return std::string(); }},
    {0, "null", false, kPack, [](Draft& d, const char*) { d.zeroEnded = true; return std::string(); }},
    {0, "one-file-system", false, kPack,
     [](Draft& d, const char*) { d.settings->pack.walk.oneFileSystem = true; return std::string(); }},
    {'o', "output", true, kPack, [](Draft& d, const char* v) { d.settings->pack.output = v; return std::string(); }},
    {'z', "compress", false, kPack,
     [](Draft& d, const char*) { d.settings->pack.compress = true; return std::string(); }},
    {'e', "encrypt", false, kPack,
     [](Draft& d, const char*) { d.settings->pack.encrypt = true; return std::string(); }},
    {0, "method", true, kPack, TakeMethod},
    {0, "level", true, kPack,
     [](Draft& d, const char* v) {
       long n = 0;
       if (!ParseNumber(v, -100, 22, &n)) return std::string("--level wants a number up to 22");
       d.settings->pack.level = static_cast<int>(n);
       d.levelSet = true;
       return std::string();
     }},
    {0, "cipher", true, kPack, TakeCipher},
    {'r', "recipient", true, kPack,
     [](Draft& d, const char* v) { d.recipients.lines.push_back(v); return std::string(); }},
    {'R', "recipients-file", true, kPack,
     [](Draft& d, const char* v) { d.recipients.files.push_back(v); return std::string(); }},
    // Format 2 is all pack writes; archives of format 1 are only read.
    {0, "format", true, kPack,
     [](Draft&, const char* v) {
       long n = 0;
       if (ParseNumber(v, 1, 1, &n)) {
         return std::string("format 1 is read only (unpack, list and verify read it); pack writes format 2");
       }
       if (!ParseNumber(v, 2, 2, &n)) return std::string("--format wants 2");
       return std::string();
     }},
    {0, "walk-order", false, kPack,
     [](Draft& d, const char*) { d.settings->pack.walkOrder = true; return std::string(); }},
    {0, "long", false, kPack,
     [](Draft& d, const char*) { d.settings->pack.longGroups = true; return std::string(); }},
    // The default now; still taken, as archives were made with it.
    {0, "by-extension", false, kPack,
     [](Draft& d, const char*) { d.settings->pack.walkOrder = false; return std::string(); }},
    // unpack.
    {'p', "preserve-permissions", false, kUnpack, TakeSamePermissions},
    {0, "same-permissions", false, kUnpack, TakeSamePermissions},
    {0, "no-same-permissions", false, kUnpack,
     [](Draft& d, const char*) { d.samePermissions = 0; return std::string(); }},
    {0, "overwrite", false, kUnpack, TakeForce},
    {0, "skip-old-files", false, kUnpack,
     [](Draft& d, const char*) {
       d.skipOld = true;
       d.force = false;
       return std::string();
     }},
    {0, "keep-old-files", false, kUnpack,
     [](Draft& d, const char*) {
       d.skipOld = d.force = false;
       return std::string();
     }},
    {'O', "to-stdout", false, kUnpack,
     [](Draft& d, const char*) { d.settings->unpack.toStdout = true; return std::string(); }},
    {0, "numeric-owner", false, kUnpack,
     [](Draft& d, const char*) { d.settings->unpack.numericOwner = true; return std::string(); }},
    {0, "same-owner", false, kUnpack,
     [](Draft& d, const char*) { d.settings->unpack.sameOwner = 1; return std::string(); }},
    {0, "no-same-owner", false, kUnpack,
     [](Draft& d, const char*) { d.settings->unpack.sameOwner = 0; return std::string(); }},
    // mount.
    {'f', "foreground", false, kMount,
     [](Draft& d, const char*) { d.settings->mount.foreground = true; return std::string(); }},
    {0, "cache-size", true, kMount, TakeCacheSize},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];
// What getopt_long returns for an option with no letter: kLongOnly + its row.
constexpr int kLongOnly = 1000;

// getopt_long's tables for one command.
struct GetoptTables {
  std::string letters = "+:";  // options may follow operands; ':' for a missing value
  std::vector<struct option> names;
};

GetoptTables TablesFor(unsigned command) {
  GetoptTables t;
  for (size_t i = 0; i < kOptionCount; ++i) {
    const Option& o = kOptions[i];
    if ((o.commands & command) == 0) continue;
    if (o.letter != 0) {
      t.letters += o.letter;
      if (o.value) t.letters += ':';
    }
    if (o.name != nullptr) {
      t.names.push_back({o.name, o.value ? required_argument : no_argument, nullptr,
                         o.letter != 0 ? o.letter : kLongOnly + int(i)});
    }
  }
  t.names.push_back({nullptr, 0, nullptr, 0});
  return t;
}

// The row getopt_long's answer stands for, or null.
const Option* OptionOf(int c, unsigned command) {
  if (c >= kLongOnly && size_t(c - kLongOnly) < kOptionCount) return &kOptions[c - kLongOnly];
  for (const Option& o : kOptions) {
    if (o.letter == c && (o.commands & command) != 0) return &o;
  }
  return nullptr;
}

// Reads the options and operands into the draft: 0, or the status of a
// usage error. Options may follow operands, as with most tools; "--" ends them.
int ReadOptions(const std::string& command, int argc, char** argv, Draft* d) {
  const unsigned bit = CommandBit(command);
  GetoptTables tables = TablesFor(bit);
  std::vector<char*> args(argv, argv + argc);
  const int count = static_cast<int>(args.size());
  opterr = 0;
  optind = 1;
  int index = 0;
  while (optind < count) {
    const int c = getopt_long(count, args.data(), tables.letters.c_str(), tables.names.data(), &index);
    if (c == -1) {
      if (optind < count) {
        if (std::strcmp(args[optind - 1], "--") == 0) {
          for (int i = optind; i < count; ++i) d->operands.push_back(args[i]);
          break;
        }
        d->operands.push_back(args[optind]);
        ++optind;
      }
      continue;
    }
    if (c == ':') return UsageError("option '" + std::string(args[optind - 1]) + "' needs a value");
    const Option* o = OptionOf(c, bit);
    if (o == nullptr) return UsageError("unknown option '" + std::string(args[optind - 1]) + "' for " + command);
    const std::string error = o->take(*d, optarg);
    if (!error.empty()) return UsageError(error);
  }
  return 0;
}

// pack's options from the draft: 0, or the status of a usage error.
int FinishPack(Draft& d, const Selection& selection) {
  PackOptions& pack = d.settings->pack;
  for (const std::string& file : d.nameFiles) {
    std::string error;
    if (!ReadNameList(file, d.zeroEnded, &d.operands, &error)) return UsageError("-T: " + error);
  }
  pack.walk.directory = d.directory;
  pack.selection = selection;
  if ((d.methodSet || d.levelSet || pack.longGroups) && !pack.compress) pack.compress = true;
  if (pack.longGroups && pack.method != QC_METHOD_ZSTD) return UsageError("--long needs zstd (--method zstd)");
  if (pack.method == QC_METHOD_LZ4 && !d.levelSet) pack.level = 0;
  if (d.recipients.Given()) {
    // To recipients: encrypted, with no key to ask for or to give.
    if (!d.key.file.empty() || d.key.fd >= 0) {
      return UsageError(std::string(!d.key.file.empty() ? "--key-file" : "--key-fd") +
                        " and -r or -R do not go together: an archive to recipients needs no key");
    }
    std::string error;
    if (!ReadRecipients(d.recipients, &pack.recipients, &error)) return UsageError(error);
    pack.encrypt = true;
    pack.cipher = pack.cipher == 2 ? QC_CIPHER_RECIPIENTS_CHACHA20_POLY1305 : QC_CIPHER_RECIPIENTS_AES256_GCM;
  }
  // A key without -e would otherwise give a plaintext archive without a word.
  if (!pack.encrypt && (d.cipherSet || !d.key.file.empty() || d.key.fd >= 0)) {
    return UsageError(std::string(d.cipherSet ? "--cipher" : !d.key.file.empty() ? "--key-file" : "--key-fd") +
                      " needs -e (it does not imply it)");
  }
  if (d.operands.empty() && d.nameFiles.empty()) return UsageError("pack needs at least one PATH");
  if (!d.identities.files.empty() && pack.base.empty()) return UsageError("pack takes -i only with --base");
  if (d.identities.passphraseFd >= 0 && d.identities.files.empty()) return UsageError("--passphrase-fd needs -i");
  pack.identities = d.identities;
  pack.force = d.force;
  pack.paths = d.operands;
  pack.key = d.key;
  pack.jobs = d.jobs;
  pack.verbose = d.verbose;
  pack.forceTty = d.forceTty;
  return 0;
}

// The options of unpack, verify and list from the draft: 0, or the status
// of a usage error.
int FinishReaders(Draft& d, const std::string& command, Selection& selection) {
  UnpackOptions& unpack = d.settings->unpack;
  ListOptions& list = d.settings->list;
  if (d.operands.empty()) return UsageError(command + " needs an ARCHIVE (or - for standard input)");
  if (!d.directory.empty()) unpack.directory = d.directory;
  for (size_t i = 1; i < d.operands.size(); ++i) selection.Want(d.operands[i]);
  if (unpack.toStdout && command != "unpack") return UsageError("-O is for unpack");
  unpack.selection = list.selection = selection;
  unpack.archive = list.archive = d.operands[0];
  unpack.key = list.key = d.key;
  if (d.identities.passphraseFd >= 0 && d.identities.files.empty()) return UsageError("--passphrase-fd needs -i");
  unpack.identities = list.identities = d.identities;
  unpack.jobs = d.jobs;
  unpack.verbose = list.verbose = d.verbose;
  unpack.forceTty = list.forceTty = d.forceTty;
  unpack.verifyOnly = command == "verify";
  unpack.force = d.force;
  unpack.skipOld = d.skipOld;
  unpack.keepModes = d.samePermissions == -1 ? geteuid() == 0 : d.samePermissions == 1;
  unpack.allowUnencrypted = list.allowUnencrypted = d.allowUnencrypted;
  return 0;
}

// mount's options from the draft: 0, or the status of a usage error.
int FinishMount(Draft& d) {
  MountOptions& mount = d.settings->mount;
  if (d.operands.size() != 2) return UsageError("mount needs an ARCHIVE and a DIR to mount it on");
  if (d.identities.passphraseFd >= 0 && d.identities.files.empty()) return UsageError("--passphrase-fd needs -i");
  mount.archive = d.operands[0];
  mount.directory = d.operands[1];
  mount.key = d.key;
  mount.identities = d.identities;
  mount.allowUnencrypted = d.allowUnencrypted;
  mount.verbose = d.verbose;
  mount.forceTty = d.forceTty;
  return 0;
}

// The command line after the command into settings: 0, or the status of
// a usage error (said on standard error).
int Parse(const std::string& command, int argc, char** argv, Settings* settings) {
  settings->command = command;
  Draft d;
  d.settings = settings;
  if (int rc = ReadOptions(command, argc, argv, &d)) return rc;
  if (settings->help) return 0;
  for (const std::string& file : d.excludeFiles) {
    std::string error;
    if (!ReadNameList(file, false, &d.excludes, &error)) return UsageError("--exclude-from: " + error);
  }
  Selection selection;
  for (const std::string& pattern : d.excludes) selection.Exclude(pattern);
  if (command == "mount") return FinishMount(d);
  return command == "pack" ? FinishPack(d, selection) : FinishReaders(d, command, selection);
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
  if (command == "keygen") {
    KeygenOptions options;
    bool help = false;
    if (int rc = ParseKeygen(argc - 1, argv + 1, &options, &help)) return rc;
    if (help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    Console::Settings settings;
    settings.command = command;
    settings.listing = stdout;
    Console console(settings);
    return RunKeygen(options, console);
  }
  if (command != "pack" && command != "unpack" && command != "list" && command != "verify" && command != "mount") {
    return UsageError("unknown command '" + command + "'");
  }
  Settings parsed;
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
      command != "list" && command != "mount" && (verbose || settings.progress || (!parsed.quiet && isatty(STDERR_FILENO) != 0));
  Console console(settings);
  const int rc = Run(parsed, console);
  console.StopProgress();
  return rc;
}
