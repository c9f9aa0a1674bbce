// Opening a mount: the archive's header, keys and index into the tree,
// and for a level each base it keeps entries in, found and checked as
// unpacking finds them, its kept entries added under the level's names.
#include "tools/qcpack/mount/mounted_archive.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/format1/format.h"
#include "tools/qcpack/io/archive_input.h"
#include "tools/qcpack/read/index_check.h"
#include "tools/qcpack/read/levels.h"
#include "tools/qcpack/read/record_reader.h"
#include "tools/qcpack/read/stored_index.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {
namespace mount {

int MountedArchive::OpenSource(const std::string& path, const MountOptions& options,
                               const ArchiveKeyOpener& openKey, Console& console, SourceArchive* source,
                               StoredIndex* index, KeptIn* kept) {
  std::string error;
  if (!source->file.Open(path, &error)) {
    console.Error(error);
    return kExitError;
  }
  if (!tree_) {
    // The top and the folders the archive does not list: the mounting
    // user's, with the archive's time.
    Node root;
    root.mode = 0755;
    root.uid = uint32_t(getuid());
    root.gid = uint32_t(getgid());
    root.mtimeSec = source->file.mtime();
    tree_.reset(new ArchiveTree(root));
  }
  ArchiveInput input;
  if (!input.Open(path, options.forceTty, &error)) {
    console.Error(error);
    return kExitError;
  }
  input.SetReadAhead(4096);
  const size_t n = sizeof format::kMagic;
  if (input.Fill(n) < n || std::memcmp(input.data(), format::kMagic, n) != 0) {
    const bool older = input.Fill(n) >= n && std::memcmp(input.data(), format1::kMagic, n) == 0;
    console.Error(older ? Quoted(path) + " is an archive of format 1, which mount does not read (unpack reads it)"
                        : Quoted(path) + " is not a qcpack archive");
    return kExitError;
  }
  Reader reader(input, console);
  std::vector<unsigned char> headerBody;
  if (int rc = reader.ReadHeaders(&source->header, &headerBody)) return rc;
  if (int rc = OpenArchiveKeysOf(source->header, input, options.identities, options.key, options.allowUnencrypted,
                                 openKey, console, &source->keys)) {
    return rc;
  }
  const format::Header& header = source->header;
  Restore restore;
  restore.Open(header, source->keys);
  std::string unkept;
  const bool indexed = ListFromIndex(input, headerBody, restore, index, &unkept);
  if (restore.libKey != nullptr) {
    // Every decoder shares one ring, which holds the key from now on.
    const QCKeyParameters params = format::LibraryKeyParameters(header);
    source->ring.PinKeyParameters(params);
    source->ring.AddDerivedKey(params, source->keys.libKey);
  }
  QCSecureWipe(source->keys.libKey, sizeof source->keys.libKey);
  // A mount lasts: of the secrets, it keeps only what reads need (the MAC
  // key and the ring), not the key text they came from.
  source->keys.key = SecretBytes();
  if (!indexed) {
    if (!unkept.empty()) {
      console.Error(unkept);
      return kExitError;
    }
    console.Damage("the index of " + Quoted(path) +
                   " cannot be read; mount needs it (unpack and list read the archive without it)");
    return kExitDamage;
  }
  source->reading.file = &source->file;
  source->reading.header = &source->header;
  source->reading.macKey = restore.macKey;
  source->reading.ring = header.recipients() ? &source->keys.ring : &source->ring;
  source->groups.resize(size_t(index->groupCount()));
  for (uint64_t k = 0; k < index->groupCount(); ++k) {
    if (!index->Group(k, &source->groups[size_t(k)])) {
      index->SayUnreadable(console);
      return kExitError;
    }
  }
  // The entries: every item the index lists, a large file's parts among them.
  const uint32_t archive = uint32_t(sources_.size());
  std::string fatal;
  uint64_t leftOut = 0;
  // The files of a base that copies the level keeps read, the level
  // keeping neither file nor its name: by the base's number, their
  // entries in the tree.
  std::unordered_map<uint64_t, uint64_t> unnamed;
  bool walked = index->ForEach(console, [&](const format::IndexItem& i) {
    std::string why;
    if (!fatal.empty()) return;
    source->content += i.item.length + sizeof(DecodedItem);
    if (kept == nullptr) {
      if (tree_->Add(archive, i.group, i.at, i.item, &why)) return;
    } else {
      // An entry of a base the level keeps: the level's name and metadata,
      // the base's bytes (each part of a large file where the base has it).
      auto found = kept->find(i.item.entry.index);
      if (found == kept->end()) return;
      format::Item item = i.item;
      if (item.offset == 0) {
        item.entry = found->second.entry;
        found->second.entry.path.clear();  // met: what stays unmet is said below
        if (i.item.entry.sameAs != Entry::kOwnContent) {
          // A copy in its base names its file by the base's number: by the
          // level's in the tree when the level keeps that file too, else by
          // the entry the file gets under no name.
          auto target = kept->find(i.item.entry.sameAs);
          if (target != kept->end()) {
            item.entry.sameAs = target->second.entry.index;
          } else {
            auto slot = unnamed.emplace(i.item.entry.sameAs, 0);
            if (slot.second) slot.first->second = tree_->UnnamedEntry();
            item.entry.sameAs = slot.first->second;
          }
          item.entry.sameDigest = i.item.entry.sameDigest;
        }
      } else {
        item.entry.index = found->second.entry.index;
      }
      if (tree_->Add(archive, i.group, i.at, item, &why, i.item.entry.index)) return;
    }
    if (why.find("more entries than") != std::string::npos) {
      fatal = why;
    } else if (++leftOut <= kNamesShown) {
      console.Warning(Quoted(i.item.entry.path) + " is not shown: " + why);
    }
  });
  if (walked && !unnamed.empty() && fatal.empty()) {
    walked = index->ForEach(console, [&](const format::IndexItem& i) {
      auto found = unnamed.find(i.item.entry.index);
      if (found == unnamed.end() || !fatal.empty()) return;
      format::Item item = i.item;
      item.entry.index = found->second;
      std::string why;
      if (tree_->AddUnnamed(archive, i.group, i.at, item, &why, i.item.entry.index)) return;
      if (why.find("more entries than") != std::string::npos) fatal = why;
    });
  }
  if (!walked) return kExitError;
  if (!fatal.empty()) {
    console.Error(fatal);
    return kExitError;
  }
  if (kept != nullptr) {
    for (const auto& k : *kept) {
      if (k.second.entry.path.empty() || ++leftOut > kNamesShown) continue;
      console.Warning(Quoted(k.second.entry.path) + " is not shown: the base " + Quoted(source->name) +
                      " does not list it");
    }
  }
  if (leftOut > kNamesShown) console.Warning(std::to_string(leftOut - kNamesShown) + " more entries are not shown");
  if (kept == nullptr && !index->leftOut().empty()) {
    console.Warning(std::to_string(index->leftOut().size()) +
                    " entries were not packed whole (qcpack list names them); reading what was not read fails");
  }
  return 0;
}

int MountedArchive::Open(const MountOptions& options, const ArchiveKeyOpener& openKey, Console& console) {
  std::unique_ptr<SourceArchive> source(new SourceArchive());
  StoredIndex index;
  if (int rc = OpenSource(options.archive, options, openKey, console, source.get(), &index, nullptr)) return rc;
  sources_.push_back(std::move(source));
  if (sources_[0]->header.namesBases) {
    if (int rc = OpenBases(index, options, openKey, console)) return rc;
  }
  // Every archive is open: the key text read once for them all goes too.
  if (options.key.read) *options.key.read = KeySource::Read();
  // A tree read through (tar, cp -r) in the order it was walked wants at
  // once the groups packing ordered its files over: those of its window of
  // entries (64 MiB, or four groups' worth) and the next. A cache that
  // holds fewer decodes them again and again.
  uint64_t longContent = 0, readThrough = 0;
  for (const auto& s : sources_) {
    if (!s->header.longGroups()) continue;
    const uint64_t bound = s->header.groupBytes();
    longContent += s->content;
    readThrough = std::max(readThrough, std::max<uint64_t>(64u << 20, 4 * bound) + bound);
  }
  readThrough = std::min(readThrough, longContent);
  const uint64_t enough = ((readThrough >> 26) + 1) << 26;  // in 64 MiB steps
  uint64_t cacheBytes = options.cacheBytes;
  if (cacheBytes < readThrough && !options.cacheGiven) {
    // Unless told otherwise, the cache holds what reading the tree through
    // needs: a mount that decodes every group again and again is of no use.
    cacheBytes = enough;
  } else if (cacheBytes < readThrough) {
    console.Warning(Quoted(options.archive) + " has long groups (pack --long), which a cache of " +
                    std::to_string(cacheBytes >> 20) + " MiB holds too few of: reading its tree through " +
                    "(tar, cp -r) decodes them many times over; --cache-size " + std::to_string(enough >> 20) +
                    "M holds what it needs");
  }
  std::vector<std::string> notes;
  tree_->Finish(&notes);
  for (const std::string& note : notes) console.Warning(note);
  cache_.reset(new GroupCache(
      size_t(cacheBytes),
      [this](const GroupKey& key, DecodedGroup* out, std::string* why) { return DecodeGroup(key, out, why); },
      [this](const GroupKey& key, const std::string& why) { SayDamaged(key, why); }));
  // Ahead of the reads: no more than half the cache, in groups of packing's
  // size (4 MiB, or a long archive's bound); of a large file's parts, 4 at most.
  uint64_t groupBytes = 0;
  for (const auto& s : sources_) groupBytes = std::max(groupBytes, s->header.groupBytes());
  ahead_ = size_t(cacheBytes / 2 / groupBytes);
  partsAhead_ = std::min<size_t>(ahead_, 4);
  const unsigned threads = ahead_ == 0 ? 0 : std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  prefetcher_.reset(new Prefetcher(
      *cache_, [this](uint32_t dir, uint32_t from, uint32_t to) { StoreChildren(dir, from, to); }, threads, 4096));
  startedIn_ = std::vector<std::atomic<uint8_t>>(tree_->size());
  inKernel_ = std::vector<std::atomic<bool>>(tree_->size());
  contentKnown_ = std::vector<std::atomic<bool>>(tree_->size());
  contentDigest_.resize(tree_->size());
  return 0;
}

int MountedArchive::OpenBases(StoredIndex& level, const MountOptions& options, const ArchiveKeyOpener& openKey,
                              Console& console) {
  std::vector<NeededBase> bases;
  if (int rc = FindBases(level, BaseDirectory(options.baseDir, options.archive), Selection(), console, &bases)) {
    return rc;
  }
  std::vector<KeptIn> kept(level.bases().size());
  std::unique_ptr<format::LevelReader> section = level.LevelSection();
  std::vector<format::LevelBase> table;
  if (!section->Bases(&table) || !section->Stamps([](const format::Stamp&) {}) ||
      !section->Kept([&](const format::KeptItem& k) {
        if (k.base < kept.size()) kept[k.base][k.baseEntry] = k.item;
      })) {
    console.Error("the level section of the index cannot be read back");
    return kExitError;
  }
  // A base is read with the level's keys; one without encryption is
  // named by its digest under them.
  MountOptions taken = options;
  taken.allowUnencrypted = true;
  for (const NeededBase& base : bases) {
    std::unique_ptr<SourceArchive> source(new SourceArchive());
    source->name = base.listed.name;
    StoredIndex index;
    if (int rc = OpenSource(base.path, taken, openKey, console, source.get(), &index, &kept[base.ordinal])) {
      return rc;
    }
    kept[base.ordinal] = KeptIn();
    sources_.push_back(std::move(source));
  }
  return 0;
}

}  // namespace mount
}  // namespace qcpack_cli
