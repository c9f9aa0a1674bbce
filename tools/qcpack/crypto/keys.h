// Where the key text comes from. Never from the command line: a key file,
// an inherited descriptor, $QCPACK_KEY_FILE, or a prompt on the terminal.
#ifndef QCPACK_TOOLS_KEYS_H_
#define QCPACK_TOOLS_KEYS_H_

#include <memory>
#include <string>

#include "tools/qcpack/crypto/secret.h"

namespace qcpack_cli {

// The options that say where; the key itself is read by ObtainKey.
struct KeySource {
  std::string file;  // --key-file
  int fd = -1;       // --key-fd
  // Whether a key is given without asking for one: an option or
  // $QCPACK_KEY_FILE.
  bool Given() const;
  // The key text once read, shared by the copies of this source: a command
  // that opens several archives (a level and its bases) reads a descriptor
  // or asks on the terminal once.
  struct Read {
    SecretBytes text;
    bool typed = false;
    bool done = false;
  };
  std::shared_ptr<Read> read = std::make_shared<Read>();
};

// The longest key text accepted.
constexpr size_t kMaxKeyText = 4096;

// Reads the key text from the first source given: --key-file, --key-fd,
// $QCPACK_KEY_FILE, or else a prompt without echo on the terminal
// (/dev/tty, whatever standard input is; asked twice when confirm). A single trailing newline is not
// part of the key. False with a one-line reason when there is no key.
// typed, when given, tells whether the key came from the prompt. Read
// once per source: later calls give the same text (not confirmed again).
bool ObtainKey(const KeySource& source, bool confirm, SecretBytes* key, std::string* error,
               bool* typed = nullptr);

// Another secret than the key (a passphrase, named `noun` in messages),
// read as a key is: from descriptor fd, a single trailing newline not part
// of it; or asked on the terminal without echo, twice when repeatPrompt is
// not empty. False with a one-line reason.
bool ReadSecretFromFd(int fd, const char* noun, SecretBytes* secret, std::string* error);
bool AskSecret(const std::string& prompt, const std::string& repeatPrompt, const char* noun, SecretBytes* secret,
               std::string* error);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_KEYS_H_
