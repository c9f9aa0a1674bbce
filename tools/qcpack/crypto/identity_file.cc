#include "tools/qcpack/crypto/identity_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <qcpack/recipients.h>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/base/unique_fd.h"
#include "tools/qcpack/crypto/keys.h"

namespace qcpack_cli {
namespace {

constexpr char kProtectedPrefix[] = "QCPACK-PROTECTED-IDENTITY-1:";
constexpr char kRecipientPrefix[] = "qcpack-recipient-1:";

bool StartsWith(const unsigned char* line, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(line, prefix, n) == 0;
}

bool ReadFile(const std::string& path, SecretBytes* out, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = "cannot open the identity file " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  SecretBytes buffer(kMostIdentityFile + 1);
  size_t n = 0;
  for (;;) {
    const ssize_t k = read(fd.get(), buffer.data() + n, buffer.capacity() - n);
    if (k < 0 && errno == EINTR && !Interrupted()) continue;
    if (k < 0) {
      *error = "cannot read the identity file " + Quoted(path) + ": " + ErrnoText(errno);
      return false;
    }
    if (k == 0) break;
    n += size_t(k);
    if (n == buffer.capacity()) {
      *error = "the identity file " + Quoted(path) + " is longer than " + std::to_string(kMostIdentityFile) +
               " bytes";
      return false;
    }
  }
  buffer.resize(n);
  *out = std::move(buffer);
  return true;
}

class IdentityReader {
 public:
  IdentityReader(const IdentitySource& source, size_t capacity) : source_(source), out_(capacity) {}

  // Takes the lines of one file's text.
  IdentityFailure TakeFile(const std::string& path, const SecretBytes& text, std::string* error) {
    const unsigned char* p = text.data();
    const unsigned char* end = p + text.size();
    unsigned number = 0;
    bool any = false;
    while (p < end) {
      const unsigned char* eol = static_cast<const unsigned char*>(std::memchr(p, '\n', size_t(end - p)));
      if (eol == nullptr) eol = end;
      ++number;
      const unsigned char* a = p;
      const unsigned char* b = eol;
      p = eol + (eol < end ? 1 : 0);
      while (a < b && (*a == ' ' || *a == '\t' || *a == '\r')) ++a;
      while (b > a && (b[-1] == ' ' || b[-1] == '\t' || b[-1] == '\r')) --b;
      if (a == b || *a == '#') continue;
      const std::string where = Quoted(path) + " line " + std::to_string(number) + ": ";
      const size_t length = size_t(b - a);
      QString line(reinterpret_cast<const char*>(a), length);
      if (StartsWith(a, length, kProtectedPrefix)) {
        const IdentityFailure f = Unlock(path, where, line, error);
        if (f != IdentityFailure::kNone) return f;
      } else {
        QString recipient;
        const int status = QCRecipientOfIdentity(line, &recipient);
        if (status != QC_KEY_TEXT_OK) {
          *error = where + (StartsWith(a, length, kRecipientPrefix)
                                ? "a recipient line; -i takes the identity (the private key), pack -r the recipient"
                            : status == QC_KEY_TEXT_UNKNOWN ? "not an identity line (QCPACK-IDENTITY-1:...)"
                                                            : QCKeyTextStatusText(status));
          return IdentityFailure::kUnusable;
        }
        Append(line);
      }
      any = true;
    }
    if (!any) {
      *error = "the identity file " + Quoted(path) + " holds no identity";
      return IdentityFailure::kUnusable;
    }
    return IdentityFailure::kNone;
  }

  SecretBytes& identities() { return out_; }

 private:
  IdentityFailure Unlock(const std::string& path, const std::string& where, const QString& line,
                         std::string* error) {
    SecretBytes asked;
    const SecretBytes* passphrase = &fromFd_;
    if (source_.passphraseFd >= 0) {
      if (fromFd_.empty() && !ReadSecretFromFd(source_.passphraseFd, "passphrase", &fromFd_, error)) {
        return IdentityFailure::kUnusable;
      }
    } else {
      if (!AskSecret("Passphrase for " + ShowName(path) + ": ", std::string(), "passphrase", &asked, error)) {
        if (Interrupted()) return IdentityFailure::kInterrupted;
        *error = Quoted(path) + " holds a protected identity: " + *error + " (give --passphrase-fd N)";
        return IdentityFailure::kUnusable;
      }
      passphrase = &asked;
    }
    QString opened;
    const int status = QCUnlockIdentity(line, QString(passphrase->chars(), passphrase->size()), &opened);
    if (status == QC_KEY_TEXT_WRONG_PASSPHRASE) {
      *error = "wrong passphrase: it does not open the identity in " + Quoted(path);
      return IdentityFailure::kWrongPassphrase;
    }
    if (status != QC_KEY_TEXT_OK) {
      *error = where + QCKeyTextStatusText(status);
      return IdentityFailure::kUnusable;
    }
    Append(opened);
    return IdentityFailure::kNone;
  }

  void Append(const QString& line) {
    const size_t at = out_.size();
    if (at + line.Length() + 1 > out_.capacity()) return;  // cannot happen: planned for the files' bytes
    std::memcpy(out_.data() + at, line.Text(), line.Length());
    out_.data()[at + line.Length()] = '\n';
    out_.resize(at + line.Length() + 1);
  }

  const IdentitySource& source_;
  SecretBytes out_;
  SecretBytes fromFd_;
};

}  // namespace

IdentityFailure ReadIdentities(const IdentitySource& source, SecretBytes* identities, std::string* error) {
  std::vector<SecretBytes> texts;
  size_t capacity = 1;
  for (const std::string& path : source.files) {
    SecretBytes text;
    if (!ReadFile(path, &text, error)) return IdentityFailure::kUnusable;
    // An opened identity line is shorter than its protected one: the
    // files' bytes and a newline a line hold every identity.
    capacity += 2 * text.size() + 1;
    texts.push_back(std::move(text));
  }
  IdentityReader reader(source, capacity);
  for (size_t i = 0; i < texts.size(); ++i) {
    const IdentityFailure f = reader.TakeFile(source.files[i], texts[i], error);
    if (f != IdentityFailure::kNone) return f;
  }
  *identities = std::move(reader.identities());
  return IdentityFailure::kNone;
}

}  // namespace qcpack_cli
