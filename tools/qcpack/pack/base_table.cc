#include "tools/qcpack/pack/base_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/read/archive_keys.h"
#include "tools/qcpack/read/index_check.h"
#include "tools/qcpack/read/levels.h"
#include "tools/qcpack/read/record_reader.h"
#include "tools/qcpack/read/stored_index.h"

namespace qcpack_cli {

uint64_t BaseTable::Hash(const std::string& path) {
  // FNV-1a, then a finaliser that spreads every bit: a false match needs
  // two paths of one hash and a file of the same size, times, inode and mode.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : path) h = (h ^ c) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

uint64_t BaseTable::Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 29);
}

uint64_t BaseTable::StateOf(uint64_t size, int64_t mtimeSec, uint32_t mtimeNsec, uint32_t mode) {
  return Mix(Mix(Mix(Mix(0x5eed, size), static_cast<uint64_t>(mtimeSec)), mtimeNsec), mode);
}

uint64_t BaseTable::Stamped(uint64_t state, uint64_t ctimeLess, uint64_t ino) {
  return Mix(Mix(state, ctimeLess), ino);
}

void BaseTable::AddRow(const format::Item& item, uint32_t holder, uint64_t holderEntry) {
  const Entry& e = item.entry;
  if (e.type != EntryType::kFile || e.size == 0 || item.offset != 0) return;
  Row r;
  r.hash = Hash(e.path);
  r.state = StateOf(e.size, e.mtimeSec, e.mtimeNsec, e.mode);
  r.entry = e.index;
  r.holder = holder;
  r.holderEntry = holderEntry;
  rows_.push_back(r);
}

int BaseTable::Load(const PackOptions& options, Console& console) {
  const std::string& path = options.base;
  ArchiveInput input;
  std::string error;
  if (!input.Open(path, false, &error)) {
    console.Error("the base: " + error);
    return kExitError;
  }
  if (!input.seekable()) {
    console.Error("the base " + Quoted(path) + " is not a file: a level is made against an archive file");
    return kExitError;
  }
  struct stat base, output;
  if (stat(path.c_str(), &base) == 0 && stat(options.output.c_str(), &output) == 0 && base.st_dev == output.st_dev &&
      base.st_ino == output.st_ino) {
    console.Error("the level would replace its base " + Quoted(path) + "; write it to another file");
    return kExitError;
  }
  input.SetReadAhead(4096);
  if (input.Fill(sizeof format::kMagic) < sizeof format::kMagic ||
      std::memcmp(input.data(), format::kMagic, sizeof format::kMagic) != 0) {
    console.Error("the base " + Quoted(path) + " is not an archive of this format");
    return kExitError;
  }
  Reader reader(input, console);
  format::Header header;
  std::vector<unsigned char> headerBody;
  if (int rc = reader.ReadHeaders(&header, &headerBody)) return rc;
  if ((header.flags & format::kFlagLevels) == 0) {
    console.Error(Quoted(path) + " was packed by an earlier version, which kept no change times and inodes to "
                  "hold files to; a level cannot be made against it (pack a full archive first)");
    return kExitError;
  }
  if (header.encrypted() && !options.encrypt) {
    // The level would list the base's names and times in the clear.
    console.Error("the base " + Quoted(path) + " is encrypted: a level of it is encrypted too (-e, -r or -R)");
    return kExitError;
  }
  ArchiveKeys keys;
  const KeySource& key = options.key;
  const ArchiveKeyOpener opener = [&key, &console](const KeyHeader& h, SecretBytes* text, SecretBytes* mac) {
    return OpenArchiveKey(h, key, console, text, mac);
  };
  // The new archive's key opens an encrypted base; a base without
  // encryption is taken as it is (its digest, under the level's, names it).
  if (int rc = OpenArchiveKeysOf(header, input, options.identities, options.key, true, opener, console, &keys)) {
    return rc;
  }
  Restore restore;
  restore.Open(header, keys);
  StoredIndex index;
  std::string unkept;
  format::Trailer trailer;
  if (!ListFromIndex(input, headerBody, restore, &index, &unkept) || !ReadTrailerOf(input, &trailer)) {
    console.Error("the index of the base " + Quoted(path) + " is damaged or does not verify" +
                  (unkept.empty() ? std::string() : " (" + unkept + ")") + "; a level cannot be made against it");
    return kExitError;
  }
  QCSecureWipe(keys.libKey, sizeof keys.libKey);
  bases_ = index.bases();
  if (bases_.size() >= format::kMostBases) {
    console.Error("the base " + Quoted(path) + " names " + std::to_string(bases_.size()) +
                  " bases; a level names at most " + std::to_string(format::kMostBases));
    return kExitError;
  }
  for (format::LevelBase& b : bases_) b.kept = 0;
  format::LevelBase self;
  self.digest = trailer.digest;
  self.size = input.size();
  const size_t slash = path.rfind('/');
  self.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (self.name.empty() || self.name.size() > format::kMostBaseName) {
    console.Error("the base's file name " + Quoted(self.name) + " is longer than " +
                  std::to_string(format::kMostBaseName) + " bytes; a level names its bases by it");
    return kExitError;
  }
  const uint32_t own = uint32_t(bases_.size());
  bases_.push_back(self);

  // Every file the base lists: its own items, then those it keeps.
  std::vector<format::LevelBase> ignored;
  {
    std::unique_ptr<format::LevelReader> section = index.LevelSection();
    if (section->Bases(&ignored)) {
      rows_.reserve(size_t(std::min<uint64_t>(index.itemCount() + section->keptCount(), uint64_t(1) << 32)));
    }
  }
  if (!index.ForEach(console, [&](const format::IndexItem& i) { AddRow(i.item, own, i.item.entry.index); })) {
    return kExitError;
  }
  bool good = true;
  {
    std::unique_ptr<format::LevelReader> section = index.LevelSection();
    good = section->Bases(&ignored) && section->Stamps([](const format::Stamp&) {}) &&
           section->Kept([&](const format::KeptItem& k) { AddRow(k.item, k.base, k.baseEntry); });
  }
  // Each row takes its stamp, joined by the entry number in the base.
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.entry < b.entry; });
  size_t next = 0;
  std::vector<bool> stamped(rows_.size(), false);
  if (good) {
    std::unique_ptr<format::LevelReader> section = index.LevelSection();
    good = section->Bases(&ignored) && section->Stamps([&](const format::Stamp& s) {
      while (next < rows_.size() && rows_[next].entry < s.entry) ++next;
      if (next < rows_.size() && rows_[next].entry == s.entry) {
        rows_[next].state = Stamped(rows_[next].state, s.ctimeLess, s.ino);
        stamped[next] = true;
        ++next;
      }
    });
  }
  if (!good) {
    console.Error("the level section of the base " + Quoted(path) + " cannot be read back");
    return kExitError;
  }
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (!stamped[i]) rows_[i].holder = UINT32_MAX;
  }
  // Files packed in part, or that changed as they were read, are packed again.
  std::vector<uint64_t> partly;
  for (const auto& l : index.leftOut()) partly.push_back(Hash(l.first));
  std::sort(partly.begin(), partly.end());
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.hash < b.hash; });
  for (size_t i = 0; i < rows_.size(); ++i) {
    const bool twin = (i > 0 && rows_[i - 1].hash == rows_[i].hash) ||
                      (i + 1 < rows_.size() && rows_[i + 1].hash == rows_[i].hash);
    if (twin || std::binary_search(partly.begin(), partly.end(), rows_[i].hash)) rows_[i].holder = UINT32_MAX;
  }
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.holder == UINT32_MAX; }),
              rows_.end());
  rows_.shrink_to_fit();
  return 0;
}

bool BaseTable::Find(const Entry& e, uint32_t* base, uint64_t* baseEntry) const {
  if (e.type != EntryType::kFile || e.size == 0 || e.links != 1 || e.path.empty()) return false;
  const uint64_t hash = Hash(e.path);
  auto it = std::lower_bound(rows_.begin(), rows_.end(), hash, [](const Row& r, uint64_t h) { return r.hash < h; });
  if (it == rows_.end() || it->hash != hash) return false;
  const uint64_t state = Stamped(StateOf(e.size, e.mtimeSec, e.mtimeNsec, e.mode),
                                 format::CtimeLess(e.ctimeSec, e.ctimeNsec, e.mtimeSec, e.mtimeNsec), e.ino);
  if (it->state != state) return false;
  *base = it->holder;
  *baseEntry = it->holderEntry;
  return true;
}

}  // namespace qcpack_cli
