#include "tools/qcpack/read/list.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/format/levels.h"
#include "tools/qcpack/read/index_check.h"
#include "tools/qcpack/read/list_line.h"
#include "tools/qcpack/read/not_whole.h"
#include "tools/qcpack/read/read_report.h"
#include "tools/qcpack/read/archive_keys.h"
#include "tools/qcpack/read/record_reader.h"
#include "tools/qcpack/read/scan.h"
#include "tools/qcpack/read/stored_index.h"
#include "tools/qcpack/restore/group_pool.h"

namespace qcpack_cli {
namespace {

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What list -v shows as an entry's packed bytes: a share of its run by the
// bytes it stores, or those of every part of a large file (each a group of
// its own, one after another). It comes from the groups that hold the
// entry's items, never from the size it claims.
class PackedShares {
 public:
  // False, with a message, when the index cannot be read back.
  bool Count(StoredIndex& index, uint64_t partBytes, Console& console) {
    plain_.assign(size_t(index.groupCount()), 0);
    parts_.assign(size_t(index.groupCount()), 0);
    uint64_t runStart = 0;
    format::IndexItem last;
    bool lastPart = false;
    bool read = true;
    format::IndexGroup g;
    const bool walked = index.ForEach(console, [&](const format::IndexItem& i) {
      if (!index.Group(i.group, &g)) {
        read = false;
        return;
      }
      if (g.kind != format::kPart) {
        plain_[size_t(i.group)] = SaturatingAdd(plain_[size_t(i.group)], i.item.length);
        lastPart = false;
        return;
      }
      // A part goes with the run of parts of its file before it, when it
      // is the next part in the next group.
      const bool next = lastPart && last.group + 1 == i.group && last.item.entry.index == i.item.entry.index &&
                        last.item.offset + partBytes == i.item.offset;
      if (!next) runStart = i.group;
      parts_[size_t(runStart)] = SaturatingAdd(parts_[size_t(runStart)], g.bytes);
      last = i;
      lastPart = true;
    });
    if (walked && !read) index.SayUnreadable(console);
    return walked && read;
  }
  // The share of the entry whose first item is `i`.
  uint64_t Of(const format::IndexItem& i, StoredIndex& index) {
    format::IndexGroup g;
    if (!index.Group(i.group, &g)) return 0;
    if (g.kind == format::kPart) return parts_[size_t(i.group)];
    const uint64_t plain = plain_[size_t(i.group)];
    return plain == 0 ? 0 : uint64_t(double(g.bytes) * double(i.item.length) / double(plain));
  }

 private:
  std::vector<uint64_t> plain_;  // of a run: the content bytes of its items
  std::vector<uint64_t> parts_;  // of the first part of a file: the packed bytes of all its parts
};


// Without the index: every group read in order, each entry's first item
// kept to be listed in walk order; from a pipe the index that comes last
// is held against them.
// From a pipe, the index that came last is opened into `scanned`: true
// when it was there and whole.
bool ListByScan(Reader& reader, ArchiveInput& input, const std::vector<unsigned char>& headerBody,
                Restore& restore, Console& console, StoredIndex* scanned) {
  // A pipe is read through; a file whose index does not open is damaged.
  const bool seekable = input.seekable();
  if (seekable) console.Damage("the archive's index cannot be read; listing by a scan of the whole archive");
  input.SetReadAhead(size_t(1) << 20);
  restore.collect = true;
  restore.collected.reset(new EntryOrder(kEntryOrderInMemory));
  ScanResult scan;
  GroupPool::Outcome outcome;
  restore.holdItems = !seekable;
  {
    GroupPool pool(restore, 1, console);
    Scan(reader, input, pool, console, &scan);
    pool.Close();
    outcome = std::move(pool.outcome());
  }
  return !seekable && CheckIndex(outcome, scan, headerBody, restore.macKey, restore, console, nullptr, scanned);
}

// The lines of the entries, one for each first item given, and the totals.
// REQUIRES: what it is given outlives it; it owns nothing of it.
class EntryLister {
 public:
  // index: the index the items come from, null for those a scan found.
  EntryLister(const ListOptions& options, const format::Header& header, const Restore& restore, StoredIndex* index,
              Console& console)
      : options_(options), header_(header), index_(index), console_(console), notWhole_(NotWholeWhy(restore)) {
    // Each entry's share of the packed bytes (known from the index only).
    shown_ = index_ != nullptr && options_.verbose && !options_.json && shares_.Count(*index_, header_.groupBytes(), console_);
  }

  // The entries whose content a reference shares: their names are kept
  // as the walk passes them, for the references after them.
  void Shared(const format::IndexItem& i) {
    if (i.item.reference()) shared_.emplace(i.item.entry.sameAs, std::string());
  }

  // An entry the level lists and a base holds: no packed bytes of its own.
  void ShowKept(const format::KeptItem& k) {
    format::IndexItem i;
    i.item = k.item;
    kept_ = true;
    Show(i);
    kept_ = false;
  }

  void Show(const format::IndexItem& i) {
    const Entry& e = i.item.entry;
    if (i.item.offset != 0) return;  // a later part of a file already listed
    auto target = shared_.find(e.index);
    if (target != shared_.end() && !i.item.reference()) target->second = e.path;
    if (!options_.selection.Taken(e.path)) return;
    // Entries whose bytes are not all the file's are marked.
    auto partly = notWhole_.find(e.path);
    const std::string why = partly != notWhole_.end() ? partly->second : std::string();
    std::string sameAs;
    if (i.item.reference()) {
      auto held = shared_.find(e.sameAs);
      sameAs = held != shared_.end() && !held->second.empty() ? held->second
                                                              : "entry " + std::to_string(e.sameAs);
    }
    if (options_.json) {
      console_.List(EntryJson(e, why, sameAs));
      return;
    }
    ++entries_;
    size_ = SaturatingAdd(size_, e.size);
    std::string packed = "?";
    if (options_.verbose && kept_) {
      packed = "0";
    } else if (options_.verbose && shown_) {
      const uint64_t share = shares_.Of(i, *index_);
      packed = std::to_string(share);
      packedTotal_ = SaturatingAdd(packedTotal_, share);
    }
    const bool content = e.type == EntryType::kFile && e.size != 0;
    const char* method = !content ? "-" : kept_ ? "base" : header_.compression != 0 ? format::MethodName(header_.method) : "stored";
    const char* cipher = header_.encrypted() && content ? format::CipherName(header_.cipher) : "-";
    console_.List(ListLine(e, why, options_.verbose, packed, method, cipher, sameAs));
  }

  // The packed sizes come from the index: without it they are not known.
  std::string Totals() const { return ListTotals(entries_, size_, index_ != nullptr ? &packedTotal_ : nullptr); }

 private:
  const ListOptions& options_;
  const format::Header& header_;
  StoredIndex* index_;
  Console& console_;
  const std::map<std::string, std::string> notWhole_;
  PackedShares shares_;
  std::map<uint64_t, std::string> shared_;  // entry: its name once listed
  bool shown_ = false;
  bool kept_ = false;  // the entry shown is kept in a base
  uint64_t entries_ = 0, size_ = 0, packedTotal_ = 0;
};

// Every entry taken, in walk order whatever order the groups took; the
// totals line of -v, for the end.
// early: the index's first items, when they were all held as it was opened.
// scanned: without index, the one a pipe ended with (for a level's kept
// entries), or null.
std::string ShowEntries(const ListOptions& options, const format::Header& header, const Restore& restore,
                        StoredIndex* index, EntryOrder& early, StoredIndex* scanned, Console& console) {
  const bool verbose = options.verbose && !options.json;
  if (verbose) console.List(ListHeading());
  EntryLister lister(options, header, restore, index, console);
  auto show = [&](const format::IndexItem& i) { lister.Show(i); };
  auto shared = [&](const format::IndexItem& i) { lister.Shared(i); };
  const bool refs = (header.flags & format::kFlagContentRefs) != 0;
  std::string failure;
  // A level lists the entries its bases hold too, merged in walk order.
  std::unique_ptr<format::LevelReader> section;
  std::vector<format::LevelBase> bases;
  format::KeptItem kept;
  bool more = false;
  StoredIndex* levels = index != nullptr ? index : scanned;
  if (levels != nullptr && header.namesBases) {
    section = levels->LevelSection();
    more = section->Bases(&bases) && section->Stamps([](const format::Stamp&) {}) && section->BeginKept() &&
           section->NextKept(&kept);
  }
  auto merged = [&](const format::IndexItem& i) {
    for (; more && kept.item.entry.index < i.item.entry.index; more = section->NextKept(&kept)) lister.ShowKept(kept);
    show(i);
  };
  if (index != nullptr && !early.overflowed()) {
    if (refs) early.ForEach(shared, &failure);
    early.ForEach(merged, &failure);
    for (; more; more = section->NextKept(&kept)) lister.ShowKept(kept);
  } else if (index != nullptr) {
    if (refs) index->ForEach(console, shared);
    index->ForEachEntryInWalkOrder(console, merged);
    for (; more; more = section->NextKept(&kept)) lister.ShowKept(kept);
  } else {
    if (header.namesBases && section == nullptr) {
      console.Damage("the index is damaged: the entries this level keeps in its bases cannot be listed");
    }
    if (refs) restore.collected->ForEach(shared, &failure);
    if (!restore.collected->ForEach(merged, &failure)) {
      console.Error("the entries found cannot be read back" + (failure.empty() ? std::string() : ": " + failure));
    }
    for (; more; more = section->NextKept(&kept)) lister.ShowKept(kept);
  }
  return lister.Totals();
}

}  // namespace


namespace format {

int ListArchive(ArchiveInput& input, const ListOptions& options, const ArchiveKeyOpener& openKey,
                Console& console) {
  Reader reader(input, console);
  format::Header header;
  std::vector<unsigned char> headerBody;
  if (int rc = reader.ReadHeaders(&header, &headerBody)) return rc;
  ArchiveKeys keys;
  if (int rc = OpenArchiveKeysOf(header, input, options.identities, options.key, options.allowUnencrypted, openKey,
                                 console, &keys)) {
    return rc;
  }
  Restore restore;
  restore.Open(header, keys);
  restore.selection = options.selection.Everything() ? nullptr : &options.selection;
  StoredIndex index;
  std::string unkept;
  // The entries are held in walk order as the index is opened, when they
  // fit in memory: one walk of the index, not two.
  EntryOrder early(kEntryOrderInMemory, false);
  const bool fromIndex = ListFromIndex(input, headerBody, restore, &index, &unkept, [&](const format::IndexItem& i) {
    if (i.item.offset == 0) early.Add(i.group, i.at, i.item);
  });
  if (!unkept.empty()) {
    // The index is there but this machine cannot hold it: no scan would do better.
    QCSecureWipe(keys.libKey, sizeof keys.libKey);
    console.Error(unkept);
    return kExitError;
  }
  StoredIndex scanned;
  bool scannedWhole = false;
  if (!fromIndex) {
    scannedWhole = ListByScan(reader, input, headerBody, restore, console, &scanned);
  } else {
    KeepLeftOut(index.leftOut(), restore);
  }
  QCSecureWipe(keys.libKey, sizeof keys.libKey);
  if (Interrupted()) return kExitInterrupted;
  const std::string totals = ShowEntries(options, header, restore, fromIndex ? &index : nullptr, early,
                                         scannedWhole ? &scanned : nullptr, console);
  TellNotWhole(restore, false, console);
  ReportUnmatched(options.selection, console);
  if (options.verbose && !options.json) console.List(totals);
  if (std::getenv("QCPACK_REPORT_READ") != nullptr) ReportRead(input);
  return console.ExitCode();
}

}  // namespace format

}  // namespace qcpack_cli
