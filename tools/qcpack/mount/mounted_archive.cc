#include "tools/qcpack/mount/mounted_archive.h"

#include <errno.h>

#include <algorithm>
#include <chrono>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/format/content_digest.h"

namespace qcpack_cli {
namespace mount {
namespace {

// Long groups decoded at once at the most, as unpacking restores them.
constexpr unsigned kMostLongDecodes = 2;

}  // namespace

MountedArchive::MountedArchive() = default;
MountedArchive::~MountedArchive() = default;

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A tree is taken to be read through while its folders are read through
// one after another, no more than this apart.
constexpr int64_t kReadThroughMs = 2000;

}  // namespace

void MountedArchive::Listed(uint32_t dir, uint32_t from, uint32_t to) {
  if (!store_) return;
  std::atomic<uint8_t>& started = startedIn_[dir];
  if (from == 0) {
    if (NowMs() - readThrough_.load() < kReadThroughMs) {
      if (started.exchange(2) < 2) FolderAhead(dir);
    } else {
      uint8_t none = 0;
      started.compare_exchange_strong(none, 1);
    }
  }
  if (started.load() == 2) StoreAhead(dir, from, to);
}

void MountedArchive::FolderAhead(uint32_t dir) {
  readThrough_ = NowMs();
  const ArchiveTree& tree = *tree_;
  const Node& d = tree.node(dir);
  // The groups in the order the files need them; asked for last first,
  // as what is asked last is done first.
  std::vector<GroupKey> keys;
  for (uint32_t k = 0; k < d.count && keys.size() < ahead_; ++k) {
    const Node& file = tree.node(tree.node(tree.Child(dir, k)).inode);
    if (file.type != uint8_t(EntryType::kFile) || file.broken || file.count == 0) continue;
    // A reference needs its own item's group, then its file's.
    for (const Node* holder : {&file, file.content != ArchiveTree::kNone ? &tree.node(file.content) : nullptr}) {
      if (holder == nullptr || holder->count == 0) continue;
      const Piece& first = tree.PiecesOf(*holder)[0];
      const GroupKey key(first.archive, first.group);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) prefetcher_->Decode(*key);
}

void MountedArchive::StoreAhead(uint32_t dir, uint32_t from, uint32_t to) {
  // In slices, so that several threads store one large folder; each goes
  // first in line, so the last is given first and the first slice is done
  // first.
  constexpr uint32_t kSlice = 16;
  to = std::min(to, tree_->node(dir).count);
  if (from >= to) return;
  for (uint32_t at = from + (to - from - 1) / kSlice * kSlice;; at -= kSlice) {
    prefetcher_->Store(dir, at, std::min(to, at + kSlice));
    if (at == from) break;
  }
}

void MountedArchive::Answered(uint32_t inode, uint64_t offset) {
  // The files a reader gets through while the next is stored: enough to
  // stay ahead of it, few enough not to hold up this thread for long.
  constexpr uint32_t kNext = 8;
  if (offset != 0 || !store_) return;
  const Node& file = tree_->node(inode);
  if (file.parent == inode || startedIn_[file.parent].load() != 2) return;
  const uint32_t place = tree_->PlaceOf(inode);
  const uint32_t count = tree_->node(file.parent).count;
  if (place < count) StoreChildren(file.parent, place + 1, std::min(count, place + 1 + kNext), true);
}

void MountedArchive::StoreChildren(uint32_t dir, uint32_t from, uint32_t to, bool decodedOnly) {
  // Files of one group's item alone, and not large: a large file is read
  // ahead by the kernel, part by part.
  constexpr uint64_t kMostStored = 1u << 20;
  const ArchiveTree& tree = *tree_;
  std::vector<unsigned char> bytes;
  for (uint32_t k = from; k < to; ++k) {
    const uint32_t inode = tree.node(tree.Child(dir, k)).inode;
    const Node& file = tree.node(inode);
    // A reference: the bytes of its file, read as a read of it does.
    const bool reference = file.content != ArchiveTree::kNone;
    const Node& holder = reference ? tree.node(file.content) : file;
    if (file.type != uint8_t(EntryType::kFile) || file.broken || holder.count != 1 || file.size == 0 ||
        file.size > kMostStored) {
      continue;
    }
    if (inKernel_[inode].load()) continue;
    // What a read would refuse is left to the read, which says why.
    if (reference && !ReferenceHolds(inode, true, decodedOnly)) continue;
    const Piece& p = tree.PiecesOf(holder)[0];
    const GroupKey key(p.archive, p.group);
    std::shared_ptr<const DecodedGroup> group = decodedOnly ? cache_->Peek(key) : cache_->Get(key);
    if (!group || inKernel_[inode].exchange(true)) continue;
    const DecodedItem* item = group->ItemAt(p.at);
    if (item == nullptr || item->entry != p.held || item->offset != p.offset || item->range != p.range ||
        item->unread || (reference && item->readEnd != UINT64_MAX)) {
      continue;
    }
    bytes.resize(size_t(file.size));
    if (group->Copy(*item, 0, bytes.data(), bytes.size()) == bytes.size() &&
        store_(inode, bytes.data(), bytes.size())) {
      ++stored_;
    } else {
      inKernel_[inode] = false;  // not taken (the kernel does not know it yet): a later try may be
    }
  }
}

bool MountedArchive::DecodeGroup(const GroupKey& key, DecodedGroup* out, std::string* why) {
  SourceArchive& source = *sources_[key.first];
  if (key.second >= source.groups.size()) {
    *why = "the index lists no such group";
    return false;
  }
  const bool isLong = source.header.longGroups();
  std::unique_ptr<GroupDecoder> decoder;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (isLong) {
      longDone_.wait(lock, [this] { return longDecodes_ < kMostLongDecodes; });
      ++longDecodes_;
    } else if (!source.idle.empty()) {
      decoder = std::move(source.idle.back());
      source.idle.pop_back();
    }
  }
  if (!decoder) decoder.reset(new GroupDecoder(source.reading));
  const bool good = decoder->Decode(source.groups[size_t(key.second)], out, why);
  if (isLong) {
    decoder.reset();  // its window goes with it
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --longDecodes_;
    }
    longDone_.notify_one();
    return good;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  source.idle.push_back(std::move(decoder));
  return good;
}

void MountedArchive::SayOnce(const GroupKey& key, const std::string& message) {
  damageSeen_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!said_.insert({key, message}).second) return;
  }
  log_.Say(message);
}

void MountedArchive::SayDamaged(const GroupKey& key, const std::string& why) {
  damageSeen_ = true;
  // The files it costs: each whose pieces name it.
  std::vector<std::string> names;
  size_t count = 0;
  const ArchiveTree& tree = *tree_;
  const auto holds = [&](const Node& node) {
    const Piece* pieces = tree.PiecesOf(node);
    for (uint32_t k = 0; k < node.count; ++k) {
      if (pieces[k].archive == key.first && pieces[k].group == key.second) return true;
    }
    return false;
  };
  // A reference costs it when its own item or the content it shares is there.
  for (uint32_t n = 0; n < tree.size(); ++n) {
    const Node& node = tree.node(n);
    if (node.type != uint8_t(EntryType::kFile) || node.broken) continue;
    if (!holds(node) && !(node.content != ArchiveTree::kNone && holds(tree.node(node.content)))) continue;
    if (++count <= kNamesShown) names.push_back(Quoted(tree.PathOf(n)));
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : ", ") + names[i];
  if (count > names.size()) list += " and " + std::to_string(count - names.size()) + " more";
  const std::string& base = sources_[key.first]->name;
  log_.Say("group " + std::to_string(key.second) + (base.empty() ? "" : " of the base " + Quoted(base)) +
           " is damaged: " + why + "; reading " +
           (count == 0 ? std::string("it") : list) + " fails (input/output error)");
}

long MountedArchive::Read(uint32_t inode, uint64_t offset, size_t n, unsigned char* to) {
  const ArchiveTree& tree = *tree_;
  const Node& node = tree.node(inode);
  if (node.type != uint8_t(EntryType::kFile)) return -EINVAL;
  if (node.broken) return -EIO;
  ++reads_;
  if (offset >= node.size) return 0;
  if (offset == 0) inKernel_[inode] = true;
  n = size_t(std::min<uint64_t>(n, node.size - offset));
  if (offset == 0 && store_) {
    // The second file of its folder read from its start: the folder is
    // being read through.
    std::atomic<uint8_t>& started = startedIn_[node.parent];
    if (started.load() < 2 && started.fetch_add(1) == 1) {
      FolderAhead(node.parent);
      StoreAhead(node.parent, 0, tree.node(node.parent).count);
    }
  }
  if (node.content == ArchiveTree::kNone) return ReadPieces(inode, offset, n, to);
  // A reference: its bytes are its file's, once its own item has verified.
  if (!ReferenceHolds(inode)) return -EIO;
  return ReadPieces(node.content, offset, n, to, inode);
}

bool MountedArchive::ReferenceHolds(uint32_t inode, bool ahead, bool decodedOnly) {
  const ArchiveTree& tree = *tree_;
  const Node& node = tree.node(inode);
  const Piece& p = tree.PiecesOf(node)[0];
  const GroupKey key(p.archive, p.group);
  std::shared_ptr<const DecodedGroup> group = decodedOnly ? cache_->Peek(key) : cache_->Get(key);
  if (!group) return false;
  const DecodedItem* item = group->ItemAt(p.at);
  // The group names the file by its own number (a base's, for a copy a level keeps).
  const Node& target = tree.node(node.content);
  if (item == nullptr || item->entry != p.held || !item->reference() || target.count == 0 ||
      item->sameAs != tree.PiecesOf(target)[0].held) {
    if (!ahead) {
      SayOnce(key, "group " + std::to_string(p.group) + " does not hold " + Quoted(tree.PathOf(inode)) +
                       " where the index lists it; reading it fails (input/output error)");
    }
    return false;
  }
  return SharedContentHolds(inode, item->sameDigest, ahead, decodedOnly);
}

bool MountedArchive::SharedContentHolds(uint32_t inode, const Digest& digest, bool ahead,
                                        bool decodedOnly) {
  const ArchiveTree& tree = *tree_;
  const uint32_t target = tree.node(inode).content;
  if (!contentKnown_[target].load(std::memory_order_acquire)) {
    if (decodedOnly) return false;  // read ahead: not worth a whole file's decoding
    const uint64_t size = tree.node(target).size;
    format::ContentHasher hasher(size);
    std::vector<unsigned char> chunk(size_t(std::min<uint64_t>(size, uint64_t(4) << 20)));
    for (uint64_t at = 0; at < size;) {
      const long n = ReadPieces(target, at, size_t(std::min<uint64_t>(chunk.size(), size - at)), chunk.data(), inode);
      if (n <= 0) return false;  // said where it failed
      hasher.Update(chunk.data(), size_t(n));
      at += uint64_t(n);
    }
    Digest d{};
    if (!hasher.Finish(&d)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!contentKnown_[target].load(std::memory_order_relaxed)) {
      contentDigest_[target] = d;
      contentKnown_[target].store(true, std::memory_order_release);
    }
  }
  if (SameDigest(contentDigest_[target], digest)) return true;
  if (!ahead) {
    const Piece& p = tree.PiecesOf(tree.node(inode))[0];
    SayOnce(GroupKey(p.archive, p.group),
            Quoted(tree.PathOf(inode)) + " was stored as a copy of " + Quoted(tree.PathOf(target)) +
                ", which changed while it was packed; reading it fails (input/output error)");
  }
  return false;
}

long MountedArchive::ReadPieces(uint32_t inode, uint64_t offset, size_t n, unsigned char* to, uint32_t reference) {
  const ArchiveTree& tree = *tree_;
  const Node& node = tree.node(inode);
  const Piece* begin = tree.PiecesOf(node);
  const Piece* end = begin + node.count;
  // The last piece that starts at or before the offset.
  const Piece* p = std::upper_bound(begin, end, offset, [](uint64_t at, const Piece& x) { return at < x.offset; });
  if (p == begin) return -EIO;
  --p;
  size_t done = 0;
  while (done < n && p != end) {
    const GroupKey key(p->archive, p->group);
    // A large file read on: its next parts are decoded meanwhile, side by
    // side (a part decodes slower than the kernel takes it).
    if (offset + done == p->offset) {
      // Asked for last first, as what is asked last is done first.
      for (ptrdiff_t k = std::min<ptrdiff_t>(ptrdiff_t(partsAhead_), end - p - 1); k > 0; --k) {
        prefetcher_->Decode(GroupKey(p[k].archive, p[k].group));
      }
    }
    std::shared_ptr<const DecodedGroup> group = cache_->Get(key);
    if (!group) return done > 0 ? long(done) : -EIO;
    const DecodedItem* item = group->ItemAt(p->at);
    if (item == nullptr || item->entry != p->held || item->offset != p->offset || item->range != p->range) {
      SayOnce(key, "group " + std::to_string(p->group) + " does not hold " + Quoted(tree.PathOf(inode)) +
                       " where the index lists it; reading it fails (input/output error)");
      return done > 0 ? long(done) : -EIO;
    }
    if (item->unread) {
      SayOnce(key, "packing could not read " + Quoted(tree.PathOf(inode)) +
                       "; reading what it did not read fails (input/output error)");
      return done > 0 ? long(done) : -EIO;
    }
    if (reference != ArchiveTree::kNone && item->readEnd != UINT64_MAX) {
      // As unpacking holds it: a reference has the content of a file read whole.
      SayOnce(key, Quoted(tree.PathOf(reference)) + " shares the content of " + Quoted(tree.PathOf(inode)) +
                       ", which packing did not read whole; reading it fails (input/output error)");
      return done > 0 ? long(done) : -EIO;
    }
    const size_t k = group->Copy(*item, offset + done - p->offset, to + done, n - done);
    if (k == 0) break;
    done += k;
    ++p;
  }
  return long(done);
}

}  // namespace mount
}  // namespace qcpack_cli
