// The recipients a pack is for: the lines of -r and of each -R file,
// checked line by line, so that a typing error is named where it stands.
// Recipients are public keys: nothing here is secret.
#ifndef QCPACK_TOOLS_CRYPTO_RECIPIENT_LIST_H_
#define QCPACK_TOOLS_CRYPTO_RECIPIENT_LIST_H_

#include <string>
#include <vector>

namespace qcpack_cli {

struct RecipientSource {
  std::vector<std::string> lines;  // -r, each one recipient line
  std::vector<std::string> files;  // -R, each one recipient a line, # comments and blank lines skipped
  bool Given() const { return !lines.empty() || !files.empty(); }
};

// The largest recipients file read.
constexpr size_t kMostRecipientsFile = 1u << 20;

// The recipients as the packers take them, one line each, in the order
// given; the same recipient twice counts once. False with a one-line
// reason that names the -r or the file and line at fault (a typing
// error, an identity where a recipient belongs, more than 64).
bool ReadRecipients(const RecipientSource& source, std::string* text, std::string* error);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_CRYPTO_RECIPIENT_LIST_H_
