// The extractor's files that share their content with another: copied,
// at the end, from the file this run restored under the other's name.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/format/content_digest.h"
#include "tools/qcpack/restore/extract.h"
#include "tools/qcpack/restore/extract_support.h"

namespace qcpack_cli {

using namespace extract;

void Extractor::AddCopy(const Entry& entry, const std::string& from) {
  std::lock_guard<std::mutex> lock(mutex_);
  copies_.push_back({entry, from, -1, 0, from});
}

void Extractor::AddStashedCopy(const Entry& entry, int stash, uint64_t offset, const std::string& holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  copies_.push_back({entry, std::string(), stash, offset, holder});
}

void Extractor::AddLost(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  lost_.insert(path);
}

void Extractor::MakeCopies(Console& console) {
  std::sort(copies_.begin(), copies_.end(), [](const Copy& a, const Copy& b) { return a.entry.index < b.entry.index; });
  // Each copy has a name of its own (placed in archive order, as names
  // that meet are, by the order the reader kept), so they go side by side.
  std::vector<Problem> problems(copies_.size());
  std::unique_ptr<bool[]> changed(new bool[copies_.size()]());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < copies_.size() && !Interrupted();) {
      problems[i] = MakeCopy(copies_[i], &changed[i]);
    }
  };
  const size_t n = std::min<size_t>(copyThreads_, copies_.size() / 16 + 1);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < n; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  for (const Problem& p : problems) p.Report(console);
  for (size_t i = 0; i < copies_.size(); ++i) {
    if (!changed[i]) continue;
    changed_.emplace_back(copies_[i].entry.path, copies_[i].holder);
    changedHolders_.emplace(copies_[i].entry.path, copies_[i].holder);
  }
}

Problem Extractor::MakeCopy(const Copy& copy, bool* changed) {
  const Entry& entry = copy.entry;
  if (const char* unsafe = UnsafeName(entry.path)) {
    return Make(Problem::kRefused, "refusing to restore " + Quoted(entry.path) + ": " + unsafe);
  }
  if (copy.from.empty()) return CopyFrom(entry, copy.stash, copy.offset, "the bytes kept of its file", changed);
  const std::string& from = copy.from;
  DirHandle dir;
  std::string leaf;
  Problem p = OpenParent(from, false, &dir, &leaf);
  UniqueFd in(p ? -1 : openat(dir->get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  const bool file = in && fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode);
  // Only from the file this run restored there, and as long as it was.
  if (!file || !WasRestored(st)) {
    return Existing("cannot restore " + Quoted(entry.path) + ": its content is that of " + Quoted(from) +
                    ", which is there but was not restored from this archive");
  }
  if (uint64_t(st.st_size) != entry.size) {
    return Make(Problem::kFailed, "cannot restore " + Quoted(entry.path) + ": " + Quoted(from) +
                                      ", whose content it is, changed after it was restored");
  }
  return CopyFrom(entry, in.get(), 0, Quoted(from), changed);
}

Problem Extractor::CopyFrom(const Entry& entry, int fd, uint64_t offset, const std::string& from, bool* changed) {
  Problem p;
  std::unique_ptr<File> out = CreateFile(entry, &p);
  if (!out) return p;
  std::vector<unsigned char> buffer(size_t(std::min<uint64_t>(entry.size, 1u << 20)));
  std::string error;
  // Hashed as it is copied: the copy gets its name only when its bytes
  // are those packing found it shared.
  format::ContentHasher hash(entry.size);
  for (uint64_t at = 0; at < entry.size;) {
    const ssize_t n = pread(fd, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), entry.size - at)),
                            static_cast<off_t>(offset + at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Make(Problem::kFailed, "cannot restore " + Quoted(entry.path) + ": " + from +
                                        ", whose content it is, cannot be read" +
                                        (n < 0 ? ": " + ErrnoText(errno) : std::string()));
    }
    hash.Update(buffer.data(), size_t(n));
    if (!out->Write(buffer.data(), size_t(n), &error)) return Make(Problem::kFailed, error);
    at += uint64_t(n);
  }
  Digest got{};
  if (!hash.Finish(&got) || !SameDigest(got, entry.sameDigest)) {
    out->Discard();  // never named; its room goes now
    *changed = true;
    return Problem();
  }
  return out->Commit();
}

}  // namespace qcpack_cli
