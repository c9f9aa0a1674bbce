#include "tools/qcpack/restore/shared_content.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/format/content_digest.h"

namespace qcpack_cli {

namespace {

// With -O: the reference's bytes, from those its file kept in the stash.
bool WriteOutStashed(Restore& restore, const Entry& e, const std::string& from, Console& console) {
  const auto at = restore.stashed.find(e.sameAs);
  if (at == restore.stashed.end() || !restore.stashFailure.empty()) {
    console.Error("cannot write " + Quoted(e.path) + " out: its content is stored once, with " + Quoted(from) +
                  (restore.stashFailure.empty() ? std::string(", and the archive's index was not read first")
                                                : "; " + restore.stashFailure));
    return false;
  }
  std::vector<unsigned char> buffer(size_t(std::min<uint64_t>(e.size, 1u << 20)));
  for (uint64_t done = 0; done < e.size;) {
    const size_t k = size_t(std::min<uint64_t>(buffer.size(), e.size - done));
    const ssize_t n = pread(restore.stash.get(), buffer.data(), k, static_cast<off_t>(at->second + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      console.Error("cannot read a scratch file: " + ErrnoText(errno));
      return false;
    }
    for (ssize_t out = 0; out < n;) {
      const ssize_t w = write(STDOUT_FILENO, buffer.data() + out, size_t(n - out));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        console.Error("cannot write to standard output: " + ErrnoText(errno));
        return false;
      }
      out += w;
    }
    done += uint64_t(n);
  }
  return true;
}

}  // namespace

void RestoreSharedContent(Restore& restore, Console& console) {
  std::vector<Entry>& refs = restore.references;
  std::sort(refs.begin(), refs.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  for (const Entry& e : refs) {
    const auto held = restore.heldFiles.find(e.sameAs);
    if (held == restore.heldFiles.end() || held->second.verified != held->second.size) {
      console.Damage("damaged entry " + Quoted(e.path) + ": the file whose content it shares" +
                     (held != restore.heldFiles.end() ? ", " + Quoted(held->second.path) + "," : std::string()) +
                     " is damaged or missing");
      if (restore.extractor != nullptr) restore.extractor->AddLost(e.path);
      continue;
    }
    const Restore::Held& from = held->second;
    if (!from.taken) {
      console.Error("cannot restore " + Quoted(e.path) + ": its content is that of " + Quoted(from.path) +
                    ", which was not asked for (from a pipe, name it too: it comes before its copies)");
      continue;
    }
    if (from.size != e.size) {
      console.Damage("damaged entry " + Quoted(e.path) + ": it names " + Quoted(from.path) +
                     " as holding its content, which is not of its size");
      if (restore.extractor != nullptr) restore.extractor->AddLost(e.path);
      continue;
    }
    if (restore.extractor == nullptr) {
      // Nothing is copied to hash on the way: its file's pieces were
      // hashed as they verified.
      Digest content{};
      if (!format::JoinContentPieces(from.pieces, from.size, &content) || !SameDigest(content, e.sameDigest)) {
        restore.notWhole[e.path].changedWith = from.path;
        continue;
      }
    }
    if (restore.toStdout) {
      if (!WriteOutStashed(restore, e, from.path, console)) continue;
    }
    const auto stashed = restore.stashed.find(e.sameAs);
    if (restore.extractor != nullptr && stashed != restore.stashed.end()) {
      // Its file was read for it alone: copied from the bytes kept.
      if (!restore.stashFailure.empty()) {
        console.Error("cannot restore " + Quoted(e.path) + ": " + restore.stashFailure);
        continue;
      }
      restore.extractor->AddStashedCopy(e, restore.stash.get(), stashed->second, from.path);
    } else if (restore.extractor != nullptr) {
      restore.extractor->AddCopy(e, from.path);
    }
    ++restore.entriesDone;
    restore.bytesDone += e.size;
    if (restore.verbose) console.List(ShowName(e.path));
  }
}

void TakeChangedCopies(Restore& restore) {
  if (restore.extractor == nullptr) return;
  for (const auto& c : restore.extractor->ChangedCopies()) {
    restore.notWhole[c.first].changedWith = c.second;
    if (restore.entriesDone > 0) --restore.entriesDone;
  }
}

}  // namespace qcpack_cli
