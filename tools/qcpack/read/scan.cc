#include "tools/qcpack/read/scan.h"

#include <set>

#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {

void Scan(Reader& reader, ArchiveInput& in, GroupPool& pool, Console& console, ScanResult* out,
          StoredIndex* index) {
  enum class State { kBetween, kInGroup, kSkipping } state = State::kBetween;
  uint64_t skippedFrom = 0;  // where the bytes being skipped began
  std::vector<unsigned char> batch;
  uint64_t expected = 0;
  format::GroupBegin current;  // of the group being read
  uint64_t currentAt = 0;       // where its record starts
  auto breakGroup = [&](const std::string& why) {
    if (state == State::kInGroup) {
      if (!batch.empty()) pool.Records(std::move(batch));
      batch.clear();
      pool.Broken(why);
      out->AddPlace(current, currentAt, 0, Digest{});
    }
  };
  for (;;) {
    if (Interrupted()) {
      breakGroup(kInterrupted);
      return;
    }
    Frame f;
    const Read r = reader.Next(&f);
    if (r == Read::kIoError && Interrupted()) {
      breakGroup(kInterrupted);  // a read cut off by the user, not a failure
      return;
    }
    if (r == Read::kIoError) {
      breakGroup("the archive could not be read further");
      console.Error(in.error());
      return;
    }
    if (r == Read::kEnd || r == Read::kTruncated) {
      breakGroup("the archive is cut short inside it");
      if (state == State::kSkipping && in.size() != 0 && in.size() - skippedFrom == format::kTrailerRecord) {
        // The bad record was the last one, of the trailer's length: not a cut.
        console.Damage("the trailer of " + in.name() + " at byte " + std::to_string(skippedFrom) +
                       " is damaged (checksum mismatch)");
      } else if (state == State::kSkipping) {
        console.Damage("damaged data in " + in.name() + " from byte " + std::to_string(skippedFrom) +
                       " runs to its end " + reader.Where() + ": its trailer is damaged or missing");
      } else {
        console.Damage(in.name() + " is truncated " + reader.Where() + ": its trailer is missing");
      }
      return;
    }
    if (r == Read::kBad) {
      if (state != State::kSkipping) skippedFrom = in.offset();
      if (state == State::kInGroup) {
        breakGroup("a record of it is damaged (checksum mismatch " + reader.Where() + ")");
      } else if (state == State::kBetween) {
        console.Damage("damaged data in " + in.name() + " " + reader.Where() + "; skipped");
      }
      state = State::kSkipping;
      reader.Resync();
      continue;
    }
    if (state == State::kInGroup && (f.type == format::kGroupBegin || f.type == format::kTrailer ||
                                     f.type == format::kHeader)) {
      breakGroup("its end record is missing");
      state = State::kSkipping;
    }
    if (state == State::kInGroup) {
      if (f.type == format::kGroupEnd) {
        format::GroupEnd end;
        format::GroupEnd::Decode(f.body(), f.length, &end);
        if (!batch.empty()) pool.Records(std::move(batch));
        batch.clear();
        out->AddPlace(current, currentAt, in.offset() + f.rawLength - currentAt, end.digest);
        pool.End(end);
        state = State::kBetween;
      } else {
        // Grown as records come: a tiny group's batch stays small.
        batch.insert(batch.end(), f.raw, f.raw + f.rawLength);
        if (batch.size() >= kBatch) {
          pool.Records(std::move(batch));
          batch.clear();
        }
      }
      reader.Consume(f.rawLength);
      continue;
    }
    if (f.type == format::kGroupBegin) {
      format::GroupBegin begin;
      if (!format::GroupBegin::Decode(f.body(), f.length, &begin)) {
        console.Damage("a group record " + reader.Where() + " is malformed; its group is skipped");
        state = State::kSkipping;
        reader.Consume(f.rawLength);
        continue;
      }
      if (begin.group != expected) {
        console.Damage("group " + std::to_string(begin.group) + " stands where group " +
                       std::to_string(expected) + " belongs: groups were moved, repeated or removed");
      }
      expected = begin.group + 1;
      current = begin;
      currentAt = in.offset();
      pool.Begin(begin, begin.kind == format::kIndex ? nullptr : ListedFor(index, begin.group, console));
      state = State::kInGroup;
      reader.Consume(f.rawLength);
      continue;
    }
    if (f.type == format::kTrailer) {
      format::Trailer::Decode(f.body(), f.length, &out->trailer);
      out->trailerFound = true;
      reader.Consume(f.rawLength);
      if (in.Fill(1) != 0) console.Damage("unexpected data after the end of the archive " + reader.Where());
      return;
    }
    if (state != State::kSkipping) {
      console.Damage("a stray record " + reader.Where() + " was skipped");
      state = State::kSkipping;
    }
    reader.Consume(f.rawLength);
  }
}

void ScanIndexed(ArchiveInput& in, StoredIndex& index, Restore& restore, GroupPool& pool,
                 Console& console, ScanResult* out, std::vector<bool>* wanted) {
  std::set<std::string> targets;
  wanted->assign(size_t(index.groupCount()), false);
  if (!index.ForEach(console, [&](const format::IndexItem& i) {
        if (!restore.Taken(i.item.entry)) return;
        (*wanted)[size_t(i.group)] = true;
        if (i.item.entry.type == EntryType::kHardLink) targets.insert(i.item.entry.target);
      })) {
    return;
  }
  if (!targets.empty() && !index.ForEach(console, [&](const format::IndexItem& i) {
        if (targets.count(i.item.entry.path) != 0) (*wanted)[size_t(i.group)] = true;
      })) {
    return;
  }
  // Before any worker runs: they read it.
  restore.linkTargets = std::move(targets);
  for (uint64_t k = 0; k < index.groupCount(); ++k) {
    if (Interrupted()) return;
    if (!(*wanted)[size_t(k)]) continue;
    format::IndexGroup g;
    if (!index.Group(k, &g)) {
      index.SayUnreadable(console);
      return;
    }
    if (g.offset > in.size() || g.bytes > in.size() - g.offset) {
      console.Damage("group " + std::to_string(g.group) + " cannot be read where the index says it stands");
      continue;
    }
    RecordsAt records(in, g.offset, g.bytes);
    Frame f;
    format::GroupBegin begin;
    if (!records.Next(&f) || f.type != format::kGroupBegin ||
        !format::GroupBegin::Decode(f.body(), f.length, &begin) || begin.group != g.group) {
      console.Damage("group " + std::to_string(g.group) + " is not where the index says it stands");
      continue;
    }
    console.AddProgress(f.rawLength);
    pool.Begin(begin, ListedFor(&index, begin.group, console));
    std::vector<unsigned char> batch;
    bool ended = false;
    while (!records.done() && records.Next(&f)) {
      console.AddProgress(f.rawLength);
      if (f.type == format::kGroupEnd) {
        format::GroupEnd end;
        ended = format::GroupEnd::Decode(f.body(), f.length, &end) && records.done();
        if (!ended) break;
        if (!batch.empty()) pool.Records(std::move(batch));
        out->AddPlace(begin, g.offset, g.bytes, end.digest);
        pool.End(end);
        break;
      }
      if (f.type != format::kPackedHeader && f.type != format::kPackedData) break;
      batch.insert(batch.end(), f.raw, f.raw + f.rawLength);
      if (batch.size() >= kBatch) {
        pool.Records(std::move(batch));
        batch.clear();
      }
    }
    if (!ended) {
      if (!batch.empty()) pool.Records(std::move(batch));
      pool.Broken("a record of it is damaged");
      out->AddPlace(begin, g.offset, 0, Digest{});
    }
  }
}

}  // namespace qcpack_cli
