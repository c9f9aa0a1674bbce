// Identity files, as keygen writes them and -i reads them: identity lines
// (private keys), # comments and blank lines. A protected identity is
// opened with its passphrase, from --passphrase-fd or asked on the
// terminal; never from the command line.
#ifndef QCPACK_TOOLS_CRYPTO_IDENTITY_FILE_H_
#define QCPACK_TOOLS_CRYPTO_IDENTITY_FILE_H_

#include <string>
#include <vector>

#include "tools/qcpack/crypto/secret.h"

namespace qcpack_cli {

struct IdentitySource {
  std::vector<std::string> files;  // -i
  int passphraseFd = -1;           // --passphrase-fd
  bool Given() const { return !files.empty(); }
};

// The largest identity file read.
constexpr size_t kMostIdentityFile = 64u << 10;

// Why identities could not be read.
enum class IdentityFailure {
  kNone,
  kUnusable,         // a file cannot be read, or a line is not an identity
  kWrongPassphrase,  // the passphrase does not open a protected identity
  kInterrupted,
};

// Reads every file of the source: its identities, one a line, each
// protected one opened. The passphrase is read from passphraseFd once and
// tried on every protected identity, or else asked on the terminal for
// each file that holds one. On failure a one-line reason that names the
// file (and the line; never its text) and why.
IdentityFailure ReadIdentities(const IdentitySource& source, SecretBytes* identities, std::string* error);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_CRYPTO_IDENTITY_FILE_H_
