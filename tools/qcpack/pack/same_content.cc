#include "tools/qcpack/pack/same_content.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "tools/qcpack/base/unique_fd.h"
#include "tools/qcpack/format/content_digest.h"

namespace qcpack_cli {

void SameContent::Decide(const std::vector<Entry*>& batch) {
  // The first bytes of every file of a size met before (in this batch or
  // an earlier one), and of the first of that size once a second comes.
  std::vector<std::pair<Entry*, Known*>> later;
  std::vector<Known*> heads;
  for (Entry* e : batch) {
    e->sameAs = Entry::kOwnContent;
    if (e->type != EntryType::kFile || e->sparse || e->size < kLeastShared) continue;
    Bucket& b = bySize_[e->size];
    Known k;
    k.index = e->index;
    k.size = e->size;
    k.source = e->source;
    b.files.push_back(std::move(k));
    if (b.files.size() == 1) continue;  // alone of its size so far
    Known& front = b.files.front();
    if (!front.first && !front.queued) {
      front.queued = true;
      heads.push_back(&front);
    }
    b.files.back().queued = true;
    heads.push_back(&b.files.back());
    later.emplace_back(e, &b.files.back());
  }
  Read(heads, false);
  for (Known* k : heads) {
    k->queued = false;
    if (k->whole) std::string().swap(k->source);
  }
  // The files among them whose first bytes match an earlier file's are
  // read whole, and so are those earlier files.
  std::vector<Known*> wholes;
  auto wantWhole = [&](Known* k) {
    if (k->whole || k->queued || !k->readable) return;
    k->queued = true;
    wholes.push_back(k);
  };
  for (Known* k : heads) {
    Bucket& b = bySize_[k->size];
    if (!k->readable) continue;
    Bucket::Head& same = b.byHead[k->head];
    // In walk order within a size: the first of a size was queued before
    // the file that made it read. Each file is asked for once.
    same.files.push_back(k);
    if (same.files.size() == 1) continue;
    for (; same.asked < same.files.size(); ++same.asked) wantWhole(same.files[same.asked]);
  }
  Read(wholes, true);
  for (Known* k : wholes) {
    k->queued = false;
    std::string().swap(k->source);
  }
  // Those from before this batch are remembered first (they are earlier in
  // the walk), then each of the batch in walk order: a copy of the earliest
  // file of its bytes, or itself one that later files may name.
  std::vector<Known*> mine;
  for (const auto& l : later) mine.push_back(l.second);
  std::sort(mine.begin(), mine.end());
  std::vector<Known*> read = heads;
  read.insert(read.end(), wholes.begin(), wholes.end());
  for (Known* k : read) {
    if (std::binary_search(mine.begin(), mine.end(), k) || !k->whole || !k->readable || k->reference) continue;
    Bucket& b = bySize_[k->size];
    auto it = b.byAll.find(k->all);
    if (it == b.byAll.end() || k->index < it->second) b.byAll[k->all] = k->index;
  }
  for (const auto& l : later) {
    Known* k = l.second;
    if (!k->whole || !k->readable) continue;
    Bucket& b = bySize_[k->size];
    auto it = b.byAll.find(k->all);
    if (it != b.byAll.end() && it->second < k->index) {
      l.first->sameAs = it->second;
      l.first->sameDigest = k->all;
      k->reference = true;
    } else if (it == b.byAll.end()) {
      b.byAll.emplace(k->all, k->index);
    }
  }
}

void SameContent::Read(const std::vector<Known*>& files, bool whole) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<unsigned char> buffer;
    for (size_t i; (i = next.fetch_add(1)) < files.size();) Hash(files[i], whole, &buffer);
  };
  const size_t n = std::min<size_t>(threads_, files.size() / 8 + 1);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < n; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

void SameContent::Hash(Known* k, bool whole, std::vector<unsigned char>* buffer) {
  const uint64_t size = whole ? k->size : std::min(k->size, kFirstBytes);
  // A file no longer than its first bytes is read whole with them.
  const bool all = whole || size == k->size;
  Digest head{};
  Digest content{};
  bool good = false;
  UniqueFd fd(open(k->source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == k->size) {
    if (buffer->empty()) buffer->resize(1u << 20);
    Hasher first(nullptr, "qcpack same content");
    // What a reference carries, and what unpacking holds its copy to.
    format::ContentHasher hash(k->size);
    uint64_t at = 0;
    while (at < size) {
      const size_t ask = size_t(std::min<uint64_t>(buffer->size(), size - at));
      const ssize_t n = pread(fd.get(), buffer->data(), ask, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!whole) first.Update(buffer->data(), size_t(n));
      if (all) hash.Update(buffer->data(), size_t(n));
      at += uint64_t(n);
    }
    good = at == size && (!all || hash.Finish(&content));
    if (good && !whole) head = first.Finish();
  }
  k->readable = k->readable && good;
  if (!whole) {
    k->first = true;
    k->head = head;
  }
  if (all) {
    k->whole = true;
    k->all = content;
  }
}

}  // namespace qcpack_cli
