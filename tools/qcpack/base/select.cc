#include "tools/qcpack/base/select.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/base/unique_fd.h"

namespace qcpack_cli {
namespace {

bool HasWildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// fnmatch as tar calls it for --exclude: no FNM_PATHNAME (a wildcard
// matches "/"), no FNM_PERIOD, and FNM_LEADING_DIR (a match of a leading
// part of the name takes what is below it).
bool Matches(const std::string& pattern, const char* name) {
  return fnmatch(pattern.c_str(), name, FNM_LEADING_DIR) == 0;
}

}  // namespace

void Selection::Want(const std::string& nameOrPattern) {
  Want_ w;
  w.text = nameOrPattern;
  // A trailing slash names the directory all the same.
  while (w.text.size() > 1 && w.text.back() == '/') w.text.pop_back();
  while (w.text.compare(0, 2, "./") == 0) w.text.erase(0, 2);
  w.pattern = HasWildcard(w.text);
  wanted_.push_back(std::move(w));
}

bool Selection::Excluded(const std::string& name) const {
  for (const std::string& pattern : excludes_) {
    if (Matches(pattern, name.c_str())) return true;
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
      if (at + 1 < name.size() && name[at + 1] != '/' && Matches(pattern, name.c_str() + at + 1)) return true;
    }
  }
  return false;
}

bool Selection::Wanted(const std::string& name) const { return Matching(name, true); }

bool Selection::Matching(const std::string& name, bool mark) const {
  if (wanted_.empty()) return true;
  bool any = false;
  for (const Want_& w : wanted_) {
    bool hit;
    if (w.pattern) {
      hit = Matches(w.text, name.c_str());
    } else {
      hit = name == w.text || (name.size() > w.text.size() && name.compare(0, w.text.size(), w.text) == 0 &&
                               name[w.text.size()] == '/');
    }
    if (hit && !mark) return true;
    if (hit) {
      w.matched->store(true, std::memory_order_relaxed);
      any = true;
    }
  }
  return any;
}

std::vector<std::string> Selection::Unmatched() const {
  std::vector<std::string> out;
  for (const Want_& w : wanted_) {
    if (!w.matched->load()) out.push_back(w.text);
  }
  return out;
}

void ReportUnmatched(const Selection& selection, Console& console) {
  for (const std::string& name : selection.Unmatched()) console.Error(Quoted(name) + ": not found in the archive");
}

bool ReadNameList(const std::string& path, bool zeroEnded, std::vector<std::string>* out,
                  std::string* error) {
  UniqueFd owned;
  int fd = STDIN_FILENO;
  if (path != "-") {
    owned.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) {
      *error = "cannot open " + Quoted(path) + ": " + ErrnoText(errno);
      return false;
    }
    fd = owned.get();
  }
  std::string all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + Quoted(path) + ": " + ErrnoText(errno);
      return false;
    }
    if (n == 0) break;
    all.append(buffer, size_t(n));
  }
  const char end = zeroEnded ? '\0' : '\n';
  size_t at = 0;
  while (at < all.size()) {
    size_t stop = all.find(end, at);
    if (stop == std::string::npos) stop = all.size();
    std::string line = all.substr(at, stop - at);
    if (!zeroEnded && !line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out->push_back(std::move(line));
    at = stop + 1;
  }
  return true;
}

}  // namespace qcpack_cli
