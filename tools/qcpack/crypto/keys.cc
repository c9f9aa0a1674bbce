#include "tools/qcpack/crypto/keys.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {
namespace {

void DropTrailingNewline(SecretBytes* key) {
  size_t n = key->size();
  if (n > 0 && key->data()[n - 1] == '\n') {
    --n;
    if (n > 0 && key->data()[n - 1] == '\r') --n;
  }
  key->resize(n);
}

// noun: what the secret is called in messages ("key", "passphrase").
bool ReadAll(int fd, const std::string& what, SecretBytes* key, std::string* error, const char* noun = "key") {
  SecretBytes buffer(kMaxKeyText + 2);
  size_t n = 0;
  for (;;) {
    ssize_t k = read(fd, buffer.data() + n, buffer.capacity() - n);
    if (k < 0 && errno == EINTR && !Interrupted()) continue;
    if (k < 0) {
      *error = std::string("cannot read the ") + noun + " from " + what + ": " + ErrnoText(errno);
      return false;
    }
    if (k == 0) break;
    n += size_t(k);
    if (n == buffer.capacity()) break;
  }
  buffer.resize(n);
  DropTrailingNewline(&buffer);
  if (buffer.size() > kMaxKeyText) {
    *error = std::string("the ") + noun + " in " + what + " is longer than " + std::to_string(kMaxKeyText) + " bytes";
    return false;
  }
  if (buffer.empty()) {
    *error = std::string("the ") + noun + " in " + what + " is empty";
    return false;
  }
  *key = std::move(buffer);
  return true;
}

bool ReadFile(const std::string& path, SecretBytes* key, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = "cannot open key file " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  return ReadAll(fd.get(), "key file " + Quoted(path), key, error);
}

// Turns echo off for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct termios saved_ = {};
  bool active_ = false;
};

bool PromptOnce(int in, int out, const char* prompt, SecretBytes* key, std::string* error,
                const char* noun = "key") {
  SecretBytes line(kMaxKeyText + 1);
  size_t n = 0;
  {
    // Echo goes off before the prompt shows, so nothing typed after it is lost.
    EchoOff quiet(in);
    if (write(out, prompt, std::strlen(prompt)) < 0) {
      *error = std::string("cannot prompt for the ") + noun;
      return false;
    }
    for (;;) {
      unsigned char c;
      ssize_t k = read(in, &c, 1);
      if (k < 0 && errno == EINTR && !Interrupted()) continue;
      if (k < 0 || Interrupted()) {
        *error = Interrupted() ? "interrupted" : std::string("cannot read the ") + noun + ": " + ErrnoText(errno);
        return false;
      }
      if (k == 0 || c == '\n') break;
      if (n == line.capacity()) {
        *error = std::string("the ") + noun + " is longer than " + std::to_string(kMaxKeyText) + " bytes";
        return false;
      }
      line.data()[n++] = c;
    }
  }
  line.resize(n);
  if (n > 0 && line.data()[n - 1] == '\r') line.resize(n - 1);
  if (line.empty()) {
    *error = std::string("no ") + noun + " given";
    return false;
  }
  *key = std::move(line);
  return true;
}

// The prompt goes to the controlling terminal, so standard input may carry
// an archive; without one, a terminal on standard input serves.
bool Prompt(int in, int out, bool confirm, SecretBytes* key, std::string* error) {
  SecretBytes first;
  if (!PromptOnce(in, out, "Key: ", &first, error)) return false;
  if (confirm) {
    SecretBytes second;
    if (!PromptOnce(in, out, "Repeat key: ", &second, error)) return false;
    if (!first.Equals(second)) {
      *error = "the keys do not match";
      return false;
    }
  }
  *key = std::move(first);
  return true;
}

}  // namespace

bool KeySource::Given() const {
  const char* fromEnvironment = std::getenv("QCPACK_KEY_FILE");
  return !file.empty() || fd >= 0 || (fromEnvironment != nullptr && *fromEnvironment != '\0');
}

namespace {

bool ReadKey(const KeySource& source, bool confirm, SecretBytes* key, std::string* error, bool* typed) {
  *typed = false;
  if (!source.file.empty()) return ReadFile(source.file, key, error);
  if (source.fd >= 0) return ReadAll(source.fd, "descriptor " + std::to_string(source.fd), key, error);
  const char* fromEnvironment = std::getenv("QCPACK_KEY_FILE");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return ReadFile(fromEnvironment, key, error);
  UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  *typed = tty || isatty(STDIN_FILENO);
  if (tty) return Prompt(tty.get(), tty.get(), confirm, key, error);
  if (isatty(STDIN_FILENO)) return Prompt(STDIN_FILENO, STDERR_FILENO, confirm, key, error);
  *error = "a key is needed: give --key-file FILE, --key-fd N or QCPACK_KEY_FILE, or run on a terminal";
  return false;
}

}  // namespace

bool ObtainKey(const KeySource& source, bool confirm, SecretBytes* key, std::string* error, bool* typed) {
  KeySource::Read* read = source.read.get();
  bool typedNow = false;
  if (read == nullptr || !read->done) {
    if (!ReadKey(source, confirm, key, error, &typedNow)) return false;
    if (read != nullptr) {
      read->text = SecretBytes(key->size());
      std::memcpy(read->text.data(), key->data(), key->size());
      read->text.resize(key->size());
      read->typed = typedNow;
      read->done = true;
    }
  } else {
    *key = SecretBytes(read->text.size());
    std::memcpy(key->data(), read->text.data(), read->text.size());
    key->resize(read->text.size());
    typedNow = read->typed;
  }
  if (typed != nullptr) *typed = typedNow;
  return true;
}

bool ReadSecretFromFd(int fd, const char* noun, SecretBytes* secret, std::string* error) {
  return ReadAll(fd, "descriptor " + std::to_string(fd), secret, error, noun);
}

bool AskSecret(const std::string& prompt, const std::string& repeatPrompt, const char* noun, SecretBytes* secret,
               std::string* error) {
  UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  const int in = tty ? tty.get() : isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
  const int out = tty ? tty.get() : STDERR_FILENO;
  if (in < 0) {
    *error = std::string("the ") + noun + " is asked on the terminal, and there is none";
    return false;
  }
  SecretBytes first;
  if (!PromptOnce(in, out, prompt.c_str(), &first, error, noun)) return false;
  if (!repeatPrompt.empty()) {
    SecretBytes second;
    if (!PromptOnce(in, out, repeatPrompt.c_str(), &second, error, noun)) return false;
    if (!first.Equals(second)) {
      *error = std::string("the ") + noun + "s do not match";
      return false;
    }
  }
  *secret = std::move(first);
  return true;
}

}  // namespace qcpack_cli
