// qcpack keygen: a new identity (a private key) in a file of its own,
// and its recipient line (the public key packing takes) on standard
// output. The identity goes nowhere else: not to standard output, not to
// any message.
#ifndef QCPACK_TOOLS_KEYGEN_H_
#define QCPACK_TOOLS_KEYGEN_H_

#include <string>

#include "tools/qcpack/base/console.h"

namespace qcpack_cli {

struct KeygenOptions {
  std::string output;      // -o: the identity file, created with mode 0600
  bool force = false;      // -f: replace an existing file
  bool protect = false;    // --passphrase: ask for one on the terminal, twice
  int passphraseFd = -1;   // --passphrase-fd: read it there (and protect)
};

// Reads keygen's options (argv[0] is "keygen"): 0, or the exit status
// after a usage error. *help: -h was given.
int ParseKeygen(int argc, char** argv, KeygenOptions* options, bool* help);

int RunKeygen(const KeygenOptions& options, Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_KEYGEN_H_
