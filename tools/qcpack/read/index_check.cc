#include "tools/qcpack/read/index_check.h"

#include <cstring>
#include <mutex>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/read/not_whole.h"
#include "tools/qcpack/read/record_reader.h"
#include "tools/qcpack/restore/group_reader.h"

namespace qcpack_cli {
namespace {

std::string PlaceText(const format::IndexGroup& g) {
  return "byte " + std::to_string(g.offset) + ", " + std::to_string(g.bytes) + " bytes";
}

// Holds each group the scan found against the index's record of it: where
// it stands, its kind, its count of items and its digest.
void CheckPlaces(StoredIndex& index, ByteSpool& places, Console& console) {
  std::vector<bool> met(size_t(index.groupCount()), false);
  SpoolReader read(places);
  while (const unsigned char* p = read.Take(format::kIndexGroupSize)) {
    const format::IndexGroup found = format::DecodeIndexGroup(p);
    // Groups the index does not list, repeats and groups that broke off
    // are said where they are found.
    if (found.group >= met.size() || met[size_t(found.group)] || found.bytes == 0) continue;
    met[size_t(found.group)] = true;
    format::IndexGroup listed;
    if (!index.Group(found.group, &listed)) {
      index.SayUnreadable(console);
      return;
    }
    const std::string group = "group " + std::to_string(found.group);
    if (listed.offset != found.offset || listed.bytes != found.bytes) {
      console.Damage(group + " is not where the index says it stands (the index: " + PlaceText(listed) +
                     "; the archive: " + PlaceText(found) + ")");
    } else if (listed.kind != found.kind || listed.items != found.items || !SameDigest(listed.digest, found.digest)) {
      console.Damage(group + " is not the one the index lists (" +
                     (listed.kind != found.kind     ? "its kind differs"
                      : listed.items != found.items ? "its count of entries differs"
                                                    : "its digest differs") +
                     ")");
    }
  }
  if (read.failed()) console.Error("the places of the groups read cannot be read back: " + places.failure());
}

// The index came after the groups (through a pipe): each group's items, as
// they were held, against what the index lists for the group.
void CheckHeld(StoredIndex& index, ByteSpool& held, Restore& restore, Console& console) {
  const std::string restored = restore.extractor != nullptr
                                   ? " (restored as the group holds it: the index comes after the groups)"
                                   : "";
  SpoolReader read(held);
  ListedItems listed;
  std::vector<HeldItem> items;
  while (const unsigned char* p = read.Take(12)) {
    const uint64_t group = Load64(p);
    items.resize(Load32(p + 8));
    for (HeldItem& h : items) {
      const unsigned char* q = read.Take(kHeldItemSize);
      if (q == nullptr) break;
      h.at = Load64(q);
      std::memcpy(h.fingerprint.data(), q + 8, h.fingerprint.size());
    }
    if (read.failed()) break;
    if (!index.ItemsOf(group, &listed)) {
      index.SayUnreadable(console);
      return;
    }
    size_t next = 0;
    format::Item l;
    for (const HeldItem& h : items) {
      while (next < listed.size() && listed[next].at < h.at) ++next;  // not held: named as lost
      if (next < listed.size() && listed[next].at == h.at) {
        if (HoldItem(group, h.at, listed[next].header).fingerprint == h.fingerprint) {
          ++next;
          continue;
        }
        if (DecodeListed(listed[next++], &l)) {
          {
            std::lock_guard<std::mutex> lock(restore.mutex);
            restore.seen.Insert(l.entry.index, l.offset);
          }
          console.Damage("damaged entry " + Quoted(l.entry.path) + ": group " + std::to_string(group) +
                         " holds another entry in its place" + restored);
          continue;
        }
      }
      console.Damage("group " + std::to_string(group) + " holds an entry at byte " + std::to_string(h.at) +
                     " of its stream that the index does not list" + restored);
    }
  }
  if (read.failed()) console.Error("the entries of the groups read cannot be read back: " + held.failure());
}

}  // namespace


bool CheckIndex(GroupPool::Outcome& outcome, ScanResult& scan, const std::vector<unsigned char>& headerBody,
                const unsigned char* macKey, Restore& restore, Console& console, StoredIndex* known,
                StoredIndex* scanned) {
  StoredIndex local;
  StoredIndex& opened = scanned != nullptr ? *scanned : local;
  StoredIndex* index = known;
  if (index == nullptr) {
    const GroupPool::Result& found = outcome.index;
    const bool ok = outcome.indexFound && scan.trailerFound && found.ended &&
                    scan.trailer.indexGroup == found.begin.group &&
                    SameDigest(scan.trailer.ArchiveDigest(macKey, headerBody, found.end.digest), scan.trailer.digest) &&
                    opened.Open(found.index, format::IndexForm::Of(restore.header->flags));
    if (!ok) {
      if (outcome.indexFound || !outcome.unkept) {
        console.Damage(restore.macKey != nullptr
                           ? "the archive's index is damaged, missing or does not authenticate"
                           : "the archive's index is damaged or missing");
      }
      for (uint64_t g : outcome.damaged) {
        console.Damage("damaged group " + std::to_string(g) +
                       ": entries of it that are not named above are lost (the index cannot name them)");
      }
      if (outcome.moreDamaged != 0) {
        console.Damage(std::to_string(outcome.moreDamaged) +
                       " more groups are damaged: entries of them that are not named above are lost");
      }
      return false;
    }
    index = &opened;
  }
  CheckPlaces(*index, scan.places, console);
  if (outcome.held) CheckHeld(*index, *outcome.held, restore, console);
  const uint64_t listedGroups = index->groupCount();
  if ((scan.trailerFound && scan.trailer.groups != listedGroups) || outcome.dataGroups != listedGroups) {
    console.Damage("the archive holds " + std::to_string(outcome.dataGroups) + " groups, its index lists " +
                   std::to_string(listedGroups));
  }
  KeepLeftOut(index->leftOut(), restore);
  std::lock_guard<std::mutex> lock(restore.mutex);
  index->ForEach(console, [&](const format::IndexItem& i) {
    if (!restore.seen.Insert(i.item.entry.index, i.item.offset)) return;
    restore.Lost(i.item.entry);
    console.Damage("damaged entry " + Quoted(i.item.entry.path) + ": lost with its group " +
                   std::to_string(i.group));
    auto large = restore.large.find(i.item.entry.index);
    if (large != restore.large.end()) large->second.failed = true;
  });
  return true;
}

void CheckIndexed(StoredIndex& index, ScanResult& scan, const std::vector<bool>& wanted, Restore& restore,
                  Console& console) {
  std::vector<bool> came(wanted.size(), false);
  SpoolReader read(scan.places);
  while (const unsigned char* p = read.Take(format::kIndexGroupSize)) {
    const format::IndexGroup found = format::DecodeIndexGroup(p);
    format::IndexGroup listed;
    if (found.group >= came.size() || found.bytes == 0 || !index.Group(found.group, &listed)) continue;
    came[size_t(found.group)] =
        listed.kind == found.kind && listed.items == found.items && SameDigest(listed.digest, found.digest);
  }
  for (uint64_t g = 0; g < wanted.size(); ++g) {
    if (wanted[size_t(g)] && !came[size_t(g)]) {
      console.Damage("group " + std::to_string(g) + " is damaged or is not the one the index names");
    }
  }
  KeepLeftOut(index.leftOut(), restore);
  std::lock_guard<std::mutex> lock(restore.mutex);
  // The items of the groups read, found from the index's restarts: not a
  // walk of the whole index.
  ListedItems listed;
  format::Item item;
  for (uint64_t g = 0; g < wanted.size(); ++g) {
    if (!wanted[size_t(g)]) continue;
    if (!index.ItemsOf(g, &listed)) {
      index.SayUnreadable(console);
      return;
    }
    for (const ListedItem& l : listed) {
      if (!DecodeListed(l, &item) || !restore.Taken(item.entry)) continue;
      if (!restore.seen.Insert(item.entry.index, item.offset)) continue;
      restore.Lost(item.entry);
      console.Damage("damaged entry " + Quoted(item.entry.path) + ": lost with its group " + std::to_string(g));
      auto large = restore.large.find(item.entry.index);
      if (large != restore.large.end()) large->second.failed = true;
    }
  }
}

bool ListFromIndex(ArchiveInput& input, const std::vector<unsigned char>& headerBody, Restore& restore,
                   StoredIndex* index, std::string* unkept, const StoredIndex::EachItem& walked) {
  if (!input.seekable() || input.size() < format::kTrailerRecord) return false;
  std::vector<unsigned char> tail;
  if (!input.ReadAt(input.size() - format::kTrailerRecord, format::kTrailerRecord, &tail)) return false;
  Frame f;
  format::Trailer trailer;
  if (tail[0] != format::kTrailer || !GoodFrame(tail.data(), tail.size(), &f) ||
      !format::Trailer::Decode(f.body(), f.length, &trailer)) {
    return false;
  }
  if (trailer.indexBytes > kLargestIndex * 2 || trailer.indexOffset > input.size() ||
      trailer.indexBytes > input.size() - trailer.indexOffset) {
    return false;
  }
  // Its records: 'G', then 'h' and 'd', then 'g'.
  RecordsAt records(input, trailer.indexOffset, trailer.indexBytes);
  if (!records.Next(&f) || f.type != format::kGroupBegin) return false;
  format::GroupBegin begin;
  if (!format::GroupBegin::Decode(f.body(), f.length, &begin) || begin.kind != format::kIndex ||
      begin.group != trailer.indexGroup) {
    return false;
  }
  GroupReader reader(restore);
  reader.Begin(begin);
  std::vector<unsigned char> packed;
  format::GroupEnd end;
  bool ended = false;
  while (!records.done()) {
    if (!records.Next(&f)) return false;
    if (f.type == format::kGroupEnd) {
      ended = format::GroupEnd::Decode(f.body(), f.length, &end) && records.done();
      break;
    }
    if (f.type != format::kPackedHeader && f.type != format::kPackedData) return false;
    packed.insert(packed.end(), f.raw, f.raw + f.rawLength);
    if (packed.size() >= kBatch) {
      reader.Feed(packed);
      packed.clear();
    }
  }
  if (!ended) return false;
  reader.Feed(packed);
  if (!reader.End(&end, std::string()).empty()) {
    *unkept = reader.unkept();
    return false;
  }
  if (!SameDigest(trailer.ArchiveDigest(restore.macKey, headerBody, end.digest), trailer.digest)) return false;
  return index->Open(std::move(reader.index()), format::IndexForm::Of(restore.header->flags), walked);
}

}  // namespace qcpack_cli
