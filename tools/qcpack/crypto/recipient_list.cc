#include "tools/qcpack/crypto/recipient_list.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <qcpack/recipients.h>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {
namespace {

bool ReadSmallFile(const std::string& path, std::string* out, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = "cannot open the recipients file " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  out->clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR && !Interrupted()) continue;
    if (n < 0) {
      *error = "cannot read the recipients file " + Quoted(path) + ": " + ErrnoText(errno);
      return false;
    }
    if (n == 0) return true;
    out->append(buffer, size_t(n));
    if (out->size() > kMostRecipientsFile) {
      *error = "the recipients file " + Quoted(path) + " is longer than " + std::to_string(kMostRecipientsFile) +
               " bytes";
      return false;
    }
  }
}

// Why a text of recipients is refused, for a message.
std::string Why(int status) {
  if (status == QC_KEY_TEXT_UNKNOWN || status == QC_KEY_TEXT_EMPTY) {
    return "not a recipient line (qcpack-recipient-1:...)";
  }
  if (status == QC_KEY_TEXT_TOO_MANY) return "more than " + std::to_string(QC_MAX_RECIPIENTS) + " recipients";
  return QCKeyTextStatusText(status);
}

}  // namespace

bool ReadRecipients(const RecipientSource& source, std::string* text, std::string* error) {
  std::string all;
  for (size_t i = 0; i < source.lines.size(); ++i) {
    const std::string& line = source.lines[i];
    unsigned count = 0;
    const int status = line.find('\n') != std::string::npos
                           ? int(QC_KEY_TEXT_UNKNOWN)
                           : QCCheckRecipients(QString(line.data(), line.size()), &count, nullptr);
    if (status != QC_KEY_TEXT_OK || count != 1) {
      // Not shown: it may be an identity, given by mistake.
      *error = "-r number " + std::to_string(i + 1) + ": " +
               Why(status == QC_KEY_TEXT_OK ? int(QC_KEY_TEXT_UNKNOWN) : status);
      return false;
    }
    all += line + "\n";
  }
  for (const std::string& path : source.files) {
    std::string lines;
    if (!ReadSmallFile(path, &lines, error)) return false;
    unsigned badLine = 0;
    const int status = QCCheckRecipients(QString(lines.data(), lines.size()), nullptr, &badLine);
    if (status == QC_KEY_TEXT_EMPTY) {
      *error = "the recipients file " + Quoted(path) + " holds no recipient";
      return false;
    }
    if (status != QC_KEY_TEXT_OK) {
      *error = Quoted(path) + (badLine != 0 ? " line " + std::to_string(badLine) : std::string()) + ": " + Why(status);
      return false;
    }
    all += lines;
    if (!all.empty() && all.back() != '\n') all += '\n';
  }
  // All of them together: at most QC_MAX_RECIPIENTS distinct ones.
  unsigned count = 0;
  const int status = QCCheckRecipients(QString(all.data(), all.size()), &count, nullptr);
  if (status != QC_KEY_TEXT_OK) {
    *error = "the recipients: " + Why(status);
    return false;
  }
  *text = std::move(all);
  return true;
}

}  // namespace qcpack_cli
