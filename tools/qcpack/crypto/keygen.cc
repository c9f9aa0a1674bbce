#include "tools/qcpack/crypto/keygen.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <qcpack/recipients.h>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/base/unique_fd.h"
#include "tools/qcpack/crypto/keys.h"
#include "tools/qcpack/crypto/secret.h"

namespace qcpack_cli {
namespace {

enum { kPassphrase = 1000, kPassphraseFd };

int UsageError(const std::string& message) {
  std::fprintf(stderr, "qcpack: %s (see qcpack --help)\n", message.c_str());
  return kExitError;
}

// The file's text: what it is, its recipient, and the identity line.
SecretBytes FileText(const QString& line, const QString& recipient, bool locked) {
  char when[64] = "";
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  const std::string head = std::string("# qcpack identity, made ") + when +
                           (locked ? "; protected by a passphrase" : "") +
                           "\n# Keep it secret and away from the machines that pack: it opens every archive\n"
                           "# packed to this recipient.\n# recipient: " +
                           std::string(recipient.Text(), recipient.Length()) + "\n";
  SecretBytes text(head.size() + line.Length() + 1);
  std::memcpy(text.data(), head.data(), head.size());
  std::memcpy(text.data() + head.size(), line.Text(), line.Length());
  text.data()[head.size() + line.Length()] = '\n';
  text.resize(head.size() + line.Length() + 1);
  return text;
}

bool WriteAll(int fd, const SecretBytes& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return fsync(fd) == 0;
}

// Creates the file with mode 0600 and the text, never through a link and
// never over anything unless replace; then a temporary beside it is
// renamed over what is there.
bool WriteIdentityFile(const std::string& path, bool replace, const SecretBytes& text, std::string* error) {
  std::string target = path;
  if (replace) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    target = dir + "." + base + ".XXXXXX";
  }
  std::vector<char> name(target.begin(), target.end());
  name.push_back('\0');
  UniqueFd fd(replace ? mkostemp(name.data(), O_CLOEXEC)
                      : open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    *error = errno == EEXIST && !replace ? Quoted(path) + " exists; refused (-f replaces it)"
                                         : "cannot create " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  // Whatever the umask: readable by its owner alone.
  if (fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), text)) {
    *error = "cannot write " + Quoted(path) + ": " + ErrnoText(errno);
    unlink(name.data());
    return false;
  }
  if (replace && rename(name.data(), path.c_str()) != 0) {
    *error = "cannot replace " + Quoted(path) + ": " + ErrnoText(errno);
    unlink(name.data());
    return false;
  }
  return true;
}

}  // namespace

int ParseKeygen(int argc, char** argv, KeygenOptions* options, bool* help) {
  static const struct option longOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"output", required_argument, nullptr, 'o'},
      {"force", no_argument, nullptr, 'f'},
      {"passphrase", no_argument, nullptr, kPassphrase},
      {"passphrase-fd", required_argument, nullptr, kPassphraseFd},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 1;
  *help = false;
  for (;;) {
    const int c = getopt_long(argc, argv, ":ho:f", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h': *help = true; break;
      case 'o': options->output = optarg; break;
      case 'f': options->force = true; break;
      case kPassphrase: options->protect = true; break;
      case kPassphraseFd: {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || n < 0 || n > (1 << 20)) {
          return UsageError("--passphrase-fd wants a descriptor number");
        }
        options->passphraseFd = static_cast<int>(n);
        options->protect = true;
        break;
      }
      case ':': return UsageError("option '" + std::string(argv[optind - 1]) + "' needs a value");
      default: return UsageError("unknown option '" + std::string(argv[optind - 1]) + "' for keygen");
    }
  }
  if (*help) return 0;
  if (optind < argc) return UsageError("keygen takes no operand ('" + std::string(argv[optind]) + "'); -o names the file");
  if (options->output.empty() || options->output == "-") {
    return UsageError("keygen needs -o FILE: the identity is written to a file of its own, never to standard output");
  }
  return 0;
}

int RunKeygen(const KeygenOptions& options, Console& console) {
  struct stat st;
  if (!options.force && lstat(options.output.c_str(), &st) == 0) {
    console.Error(Quoted(options.output) + " exists; refused (-f replaces it)");
    return kExitError;
  }
  std::string error;
  SecretBytes passphrase;
  if (options.passphraseFd >= 0) {
    if (!ReadSecretFromFd(options.passphraseFd, "passphrase", &passphrase, &error)) {
      console.Error(error);
      return kExitError;
    }
  } else if (options.protect &&
             !AskSecret("Passphrase for " + ShowName(options.output) + ": ", "Repeat passphrase: ", "passphrase",
                        &passphrase, &error)) {
    console.Error(error + (Interrupted() ? "" : " (--passphrase-fd N reads it from a descriptor)"));
    return Interrupted() ? kExitInterrupted : kExitError;
  }
  QString identity, recipient, line;
  int status = QCGenerateIdentity(&identity);
  if (status == QC_KEY_TEXT_OK) status = QCRecipientOfIdentity(identity, &recipient);
  if (status == QC_KEY_TEXT_OK && options.protect) {
    status = QCProtectIdentity(identity, QString(passphrase.chars(), passphrase.size()), &line);
  } else {
    line = identity;
  }
  if (status != QC_KEY_TEXT_OK) {
    console.Error(std::string("cannot make an identity: ") + QCKeyTextStatusText(status));
    return kExitError;
  }
  if (!WriteIdentityFile(options.output, options.force, FileText(line, recipient, options.protect), &error)) {
    console.Error(error);
    return kExitError;
  }
  // The recipient alone goes to standard output: it is public.
  std::fwrite(recipient.Text(), 1, recipient.Length(), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0) {
    console.Error("cannot write the recipient to standard output: " + ErrnoText(errno) + " (it is also in " +
                  Quoted(options.output) + ")");
    return kExitError;
  }
  return 0;
}

}  // namespace qcpack_cli
