#include "tools/qcpack/read/scan.h"

#include <set>

#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {

namespace {

// Records handed to a worker at a time: small beside the budget that the
// queue of them takes, so that several wait for each worker.
constexpr size_t kHanded = 256u << 10;

// Every record in order, each group to the pool: between groups, inside
// one, or skipping damaged bytes to the next good group or trailer.
// REQUIRES: what it is given outlives it; it owns only the batch of
// records under way.
class Scanner {
 public:
  Scanner(Reader& reader, ArchiveInput& in, GroupPool& pool, Console& console, ScanResult* out,
          StoredIndex* index)
      : reader_(reader), in_(in), pool_(pool), console_(console), out_(out), index_(index) {}

  void Run() {
    for (;;) {
      if (Interrupted()) {
        BreakGroup(kInterrupted);
        return;
      }
      Frame f;
      const Read r = reader_.Next(&f);
      if (r == Read::kIoError && Interrupted()) {
        BreakGroup(kInterrupted);  // a read cut off by the user, not a failure
        return;
      }
      if (r == Read::kIoError) {
        BreakGroup("the archive could not be read further");
        console_.Error(in_.error());
        return;
      }
      if (r == Read::kEnd || r == Read::kTruncated) {
        CutShort();
        return;
      }
      if (r == Read::kBad) {
        Bad();
        continue;
      }
      if (!Record(f)) return;
    }
  }

 private:
  enum class State { kBetween, kInGroup, kSkipping };

  void BreakGroup(const std::string& why) {
    if (state_ != State::kInGroup) return;
    if (!batch_.empty()) pool_.Records(std::move(batch_));
    batch_.clear();
    pool_.Broken(why);
    out_->AddPlace(current_, currentAt_, 0, Digest{});
  }

  // The archive ends before its trailer.
  void CutShort() {
    BreakGroup("the archive is cut short inside it");
    if (state_ == State::kSkipping && in_.size() != 0 && in_.size() - skippedFrom_ == format::kTrailerRecord) {
      // The bad record was the last one, of the trailer's length: not a cut.
      console_.Damage("the trailer of " + in_.name() + " at byte " + std::to_string(skippedFrom_) +
                      " is damaged (checksum mismatch)");
    } else if (state_ == State::kSkipping) {
      console_.Damage("damaged data in " + in_.name() + " from byte " + std::to_string(skippedFrom_) +
                      " runs to its end " + reader_.Where() + ": its trailer is damaged or missing");
    } else {
      console_.Damage(in_.name() + " is truncated " + reader_.Where() + ": its trailer is missing");
    }
  }

  void Bad() {
    if (state_ != State::kSkipping) skippedFrom_ = in_.offset();
    if (state_ == State::kInGroup) {
      BreakGroup("a record of it is damaged (checksum mismatch " + reader_.Where() + ")");
    } else if (state_ == State::kBetween) {
      console_.Damage("damaged data in " + in_.name() + " " + reader_.Where() + "; skipped");
    }
    state_ = State::kSkipping;
    reader_.Resync();
  }

  // A good record; false when it ends the scan (the trailer).
  bool Record(const Frame& f) {
    if (state_ == State::kInGroup && (f.type == format::kGroupBegin || f.type == format::kTrailer ||
                                      f.type == format::kHeader)) {
      BreakGroup("its end record is missing");
      state_ = State::kSkipping;
    }
    if (state_ == State::kInGroup) {
      InGroup(f);
    } else if (f.type == format::kGroupBegin) {
      GroupBegins(f);
    } else if (f.type == format::kTrailer) {
      format::Trailer::Decode(f.body(), f.length, &out_->trailer);
      out_->trailerFound = true;
      reader_.Consume(f.rawLength);
      if (in_.Fill(1) != 0) console_.Damage("unexpected data after the end of the archive " + reader_.Where());
      return false;
    } else {
      if (state_ != State::kSkipping) {
        console_.Damage("a stray record " + reader_.Where() + " was skipped");
        state_ = State::kSkipping;
      }
      reader_.Consume(f.rawLength);
    }
    return true;
  }

  void InGroup(const Frame& f) {
    if (f.type == format::kGroupEnd) {
      format::GroupEnd end;
      format::GroupEnd::Decode(f.body(), f.length, &end);
      if (!batch_.empty()) pool_.Records(std::move(batch_));
      batch_.clear();
      out_->AddPlace(current_, currentAt_, in_.offset() + f.rawLength - currentAt_, end.digest);
      pool_.End(end);
      state_ = State::kBetween;
    } else {
      // Grown as records come: a tiny group's batch stays small.
      batch_.insert(batch_.end(), f.raw, f.raw + f.rawLength);
      if (batch_.size() >= kHanded) {
        pool_.Records(std::move(batch_));
        batch_.clear();
      }
    }
    reader_.Consume(f.rawLength);
  }

  void GroupBegins(const Frame& f) {
    format::GroupBegin begin;
    if (!format::GroupBegin::Decode(f.body(), f.length, &begin)) {
      console_.Damage("a group record " + reader_.Where() + " is malformed; its group is skipped");
      state_ = State::kSkipping;
      reader_.Consume(f.rawLength);
      return;
    }
    if (begin.group != expected_) {
      console_.Damage("group " + std::to_string(begin.group) + " stands where group " +
                      std::to_string(expected_) + " belongs: groups were moved, repeated or removed");
    }
    expected_ = begin.group + 1;
    current_ = begin;
    currentAt_ = in_.offset();
    pool_.Begin(begin, begin.kind == format::kIndex ? nullptr : ListedFor(index_, begin.group, console_));
    state_ = State::kInGroup;
    reader_.Consume(f.rawLength);
  }

  Reader& reader_;
  ArchiveInput& in_;
  GroupPool& pool_;
  Console& console_;
  ScanResult* out_;
  StoredIndex* index_;
  State state_ = State::kBetween;
  uint64_t skippedFrom_ = 0;  // where the bytes being skipped began
  std::vector<unsigned char> batch_;
  uint64_t expected_ = 0;
  format::GroupBegin current_;  // of the group being read
  uint64_t currentAt_ = 0;      // where its record starts
};

}  // namespace

void Scan(Reader& reader, ArchiveInput& in, GroupPool& pool, Console& console, ScanResult* out,
          StoredIndex* index) {
  Scanner(reader, in, pool, console, out, index).Run();
}

void IndexedWants::Walked(const format::IndexItem& i, const Restore& restore) {
  // The index is not checked whole yet: the names it lists mark nothing.
  if (restore.selection != nullptr && !restore.selection->WouldTake(i.item.entry.path)) return;
  // The index's opening holds i.group below its count of groups.
  if (i.group >= groups.size()) groups.resize(size_t(i.group) + 1, false);
  if (!groups[size_t(i.group)]) ++count;
  groups[size_t(i.group)] = true;
  if (i.item.entry.type == EntryType::kHardLink) targets.insert(i.item.entry.target);
  if (i.item.reference()) contentTargets.insert(i.item.entry.sameAs);
}

void ScanIndexed(ArchiveInput& in, StoredIndex& index, Restore& restore, GroupPool& pool,
                 Console& console, ScanResult* out, std::vector<bool>* wanted, const IndexedWants* found) {
  std::set<std::string> targets;
  std::set<uint64_t> contentTargets;
  wanted->assign(size_t(index.groupCount()), false);
  if (found != nullptr) {
    for (size_t g = 0; g < found->groups.size() && g < wanted->size(); ++g) (*wanted)[g] = found->groups[g];
    targets = found->targets;
    contentTargets = found->contentTargets;
  } else if (!index.ForEach(console, [&](const format::IndexItem& i) {
               if (!restore.Taken(i.item.entry)) return;
               (*wanted)[size_t(i.group)] = true;
               if (i.item.entry.type == EntryType::kHardLink) targets.insert(i.item.entry.target);
               if (i.item.reference()) contentTargets.insert(i.item.entry.sameAs);
             })) {
    return;
  }
  // A file a hard link names may itself share its content with another.
  if (!targets.empty() && !index.ForEach(console, [&](const format::IndexItem& i) {
        if (targets.count(i.item.entry.path) == 0) return;
        (*wanted)[size_t(i.group)] = true;
        if (i.item.reference()) contentTargets.insert(i.item.entry.sameAs);
      })) {
    return;
  }
  if (!contentTargets.empty() && !index.ForEach(console, [&](const format::IndexItem& i) {
        if (contentTargets.count(i.item.entry.index) != 0) (*wanted)[size_t(i.group)] = true;
      })) {
    return;
  }
  // Before any worker runs: they read it.
  restore.linkTargets = std::move(targets);
  restore.contentTargets = std::move(contentTargets);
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
      if (batch.size() >= kHanded) {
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
