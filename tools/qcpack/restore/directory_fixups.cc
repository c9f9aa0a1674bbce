#include "tools/qcpack/restore/directory_fixups.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <queue>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/io/scratch_file.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {
namespace {

// A record: its length (4), the name's depth (2), the name's length (2),
// the name, a stamp (8), flags (1: bit 0 removed, bit 1 owner), mode (4),
// seconds (8), nanoseconds (4), uid (4), gid (4), the number of attributes
// (2), each a name length (1), the name, a value length (4), the value.
constexpr size_t kHead = 8;
constexpr size_t kFanIn = 64;          // runs merged at once
constexpr size_t kReadBuffer = 64u << 10;

std::string Encode(const DirectoryFixups::Fixup& f, uint64_t stamp) {
  std::string r(kHead, '\0');
  r += f.path;
  unsigned char fixed[8 + 1 + 4 + 8 + 4 + 4 + 4 + 2];
  unsigned char* p = fixed;
  Store64(p, stamp);
  p[8] = static_cast<unsigned char>((f.removed ? 1 : 0) | (f.owner ? 2 : 0));
  Store32(p + 9, f.mode);
  Store64(p + 13, static_cast<uint64_t>(f.mtimeSec));
  Store32(p + 21, f.mtimeNsec);
  Store32(p + 25, f.uid);
  Store32(p + 29, f.gid);
  Store16(p + 33, static_cast<uint16_t>(f.xattrs.size()));
  r.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
  for (const auto& x : f.xattrs) {
    unsigned char n[4];
    r.push_back(static_cast<char>(x.first.size()));
    r += x.first;
    Store32(n, static_cast<uint32_t>(x.second.size()));
    r.append(reinterpret_cast<const char*>(n), 4);
    r += x.second;
  }
  unsigned char* head = reinterpret_cast<unsigned char*>(&r[0]);
  Store32(head, static_cast<uint32_t>(r.size()));
  Store16(head + 4, static_cast<uint16_t>(std::count(f.path.begin(), f.path.end(), '/')));
  Store16(head + 6, static_cast<uint16_t>(f.path.size()));
  return r;
}

const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Deepest first, then by name, then the later stamp first.
bool Before(const char* a, const char* b) {
  const uint16_t da = Load16(U(a) + 4), db = Load16(U(b) + 4);
  if (da != db) return da > db;
  const uint16_t la = Load16(U(a) + 6), lb = Load16(U(b) + 6);
  const int c = std::memcmp(a + kHead, b + kHead, std::min(la, lb));
  if (c != 0) return c < 0;
  if (la != lb) return la < lb;
  return Load64(U(a) + kHead + la) > Load64(U(b) + kHead + lb);
}

bool SameName(const std::string& a, const char* b) {
  return !a.empty() && Load16(U(a.data()) + 6) == Load16(U(b) + 6) &&
         std::memcmp(a.data() + kHead, b + kHead, Load16(U(b) + 6)) == 0;
}

DirectoryFixups::Fixup Decode(const std::string& r) {
  DirectoryFixups::Fixup f;
  const uint16_t len = Load16(U(r.data()) + 6);
  f.path.assign(r, kHead, len);
  const unsigned char* p = U(r.data()) + kHead + len;
  f.removed = (p[8] & 1) != 0;
  f.owner = (p[8] & 2) != 0;
  f.mode = Load32(p + 9);
  f.mtimeSec = static_cast<int64_t>(Load64(p + 13));
  f.mtimeNsec = Load32(p + 21);
  f.uid = Load32(p + 25);
  f.gid = Load32(p + 29);
  const uint16_t n = Load16(p + 33);
  p += 35;
  for (uint16_t i = 0; i < n; ++i) {
    std::string name(reinterpret_cast<const char*>(p + 1), p[0]);
    p += 1 + p[0];
    const uint32_t vl = Load32(p);
    f.xattrs.emplace_back(std::move(name), std::string(reinterpret_cast<const char*>(p + 4), vl));
    p += 4 + vl;
  }
  return f;
}

bool WriteAll(int fd, const char* data, size_t n, uint64_t at, std::string* error) {
  while (n > 0) {
    const ssize_t w = pwrite(fd, data, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *error = "cannot write the directories' fix-ups to a temporary file: " + ErrnoText(errno);
      return false;
    }
    data += w;
    n -= size_t(w);
    at += uint64_t(w);
  }
  return true;
}

}  // namespace

// Reads one spilled run record by record through a small buffer.
class DirectoryFixups::RunReader {
 public:
  RunReader(int fd, Run run) : fd_(fd), at_(run.offset), end_(run.offset + run.bytes) {}
  // The next record into record; false at the run's end or on an error.
  bool Next(std::string* record, std::string* error) {
    if (at_ >= end_) return false;
    if (!Fill(4, error)) return false;
    const uint32_t len = Load32(U(buffer_.data()) + pos_);
    if (len < kHead || !Fill(len, error)) {
      if (error->empty()) *error = "the directories' fix-ups read back short";
      return false;
    }
    record->assign(buffer_, pos_, len);
    pos_ += len;
    at_ += len;
    return true;
  }

 private:
  bool Fill(size_t need, std::string* error) {
    if (buffer_.size() - pos_ >= need) return true;
    buffer_.erase(0, pos_);
    pos_ = 0;
    const uint64_t have = at_ + buffer_.size();
    size_t want = std::max(need - buffer_.size(), kReadBuffer);
    want = size_t(std::min<uint64_t>(want, end_ - have));
    const size_t old = buffer_.size();
    buffer_.resize(old + want);
    size_t got = 0;
    while (got < want) {
      const ssize_t r = pread(fd_, &buffer_[old + got], want - got, static_cast<off_t>(have + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        *error = "cannot read back the directories' fix-ups: " + (r < 0 ? ErrnoText(errno) : std::string("cut short"));
        return false;
      }
      got += size_t(r);
    }
    return buffer_.size() >= need;
  }

  int fd_;
  uint64_t at_;   // of the record at pos_
  uint64_t end_;
  std::string buffer_;
  size_t pos_ = 0;
};

bool DirectoryFixups::Add(const Fixup& fixup, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string r = Encode(fixup, stamp_++);
  if (!offsets_.empty() && buffer_.size() + r.size() + 4 * (offsets_.size() + 1) > budget_) {
    if (!Spill(error)) return false;
  }
  offsets_.push_back(static_cast<uint32_t>(buffer_.size()));
  buffer_ += r;
  return true;
}

bool DirectoryFixups::OpenSpill(std::string* error) {
  if (spill_) return true;
  std::string dir;
  spill_ = OpenScratchFile(&dir);
  if (!spill_) {
    const int why = errno;
    *error = "cannot make a temporary file in " + Quoted(dir) + " for the directories' fix-ups: " + ErrnoText(why);
    return false;
  }
  return true;
}

bool DirectoryFixups::Spill(std::string* error) {
  if (offsets_.empty()) return true;
  if (!OpenSpill(error)) return false;
  const char* base = buffer_.data();
  std::sort(offsets_.begin(), offsets_.end(), [&](uint32_t a, uint32_t b) { return Before(base + a, base + b); });
  std::string out;
  out.reserve(buffer_.size());
  for (uint32_t at : offsets_) out.append(base + at, Load32(U(base) + at));
  if (!WriteAll(spill_.get(), out.data(), out.size(), spillEnd_, error)) return false;
  runs_.push_back({spillEnd_, out.size()});
  spillEnd_ += out.size();
  buffer_.clear();
  offsets_.clear();
  return true;
}

bool DirectoryFixups::Merge(size_t first, size_t last, const std::function<bool(const std::string&)>& emit,
                            std::string* error) {
  std::vector<RunReader> readers;
  std::vector<std::string> heads(last - first);
  readers.reserve(last - first);
  auto later = [&](size_t a, size_t b) { return Before(heads[b].data(), heads[a].data()); };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> queue(later);
  for (size_t i = first; i < last; ++i) {
    readers.emplace_back(spill_.get(), runs_[i]);
    if (readers.back().Next(&heads[i - first], error)) queue.push(i - first);
    if (!error->empty()) return false;
  }
  std::string previous;
  while (!queue.empty()) {
    const size_t i = queue.top();
    queue.pop();
    // The first of a name in this order is its last fix-up.
    if (!SameName(previous, heads[i].data())) {
      if (!emit(heads[i])) return false;
      previous = heads[i];
    }
    if (readers[i].Next(&heads[i], error)) queue.push(i);
    if (!error->empty()) return false;
  }
  return true;
}

bool DirectoryFixups::Replay(const std::function<void(const Fixup&)>& apply, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  error->clear();
  auto give = [&](const std::string& r) {
    Fixup f = Decode(r);
    if (!f.removed) apply(f);
    return true;
  };
  if (runs_.empty()) {
    const char* base = buffer_.data();
    std::sort(offsets_.begin(), offsets_.end(), [&](uint32_t a, uint32_t b) { return Before(base + a, base + b); });
    std::string previous;
    for (uint32_t at : offsets_) {
      if (SameName(previous, base + at)) continue;
      previous.assign(base + at, Load32(U(base) + at));
      give(previous);
    }
  } else {
    if (!Spill(error)) return false;
    // Never more than kFanIn runs read at once: merge the oldest into one.
    while (runs_.size() > kFanIn) {
      const uint64_t start = spillEnd_;
      std::string out;
      bool ok = Merge(0, kFanIn, [&](const std::string& r) {
        out += r;
        if (out.size() < (1u << 20)) return true;
        const bool w = WriteAll(spill_.get(), out.data(), out.size(), spillEnd_, error);
        spillEnd_ += out.size();
        out.clear();
        return w;
      }, error);
      if (ok && !out.empty()) ok = WriteAll(spill_.get(), out.data(), out.size(), spillEnd_, error);
      if (!ok) return false;
      spillEnd_ += out.size();
      runs_.erase(runs_.begin(), runs_.begin() + kFanIn);
      runs_.push_back({start, spillEnd_ - start});
    }
    if (!Merge(0, runs_.size(), give, error)) return false;
  }
  buffer_.clear();
  offsets_.clear();
  runs_.clear();
  spill_.Reset();
  spillEnd_ = 0;
  return true;
}

}  // namespace qcpack_cli
