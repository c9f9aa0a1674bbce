// qcpack pack, archive format 2: the walk groups entries as it finds
// them (Grouper); workers pack each group as one library stream (Worker);
// the writer here puts the groups out in order, then the index and the
// trailer.
#include "tools/qcpack/pack/pack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/crypto/secret.h"
#include "tools/qcpack/format/levels.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/archive_output.h"
#include "tools/qcpack/pack/base_table.h"
#include "tools/qcpack/pack/grouper.h"
#include "tools/qcpack/pack/header.h"
#include "tools/qcpack/pack/pipeline.h"
#include "tools/qcpack/pack/recipient_header.h"
#include "tools/qcpack/pack/read_notices.h"
#include "tools/qcpack/pack/walk.h"
#include "tools/qcpack/pack/worker.h"

namespace qcpack_cli {
namespace {

// Records in flight between the workers and the writer, per worker and at
// the most.
constexpr size_t kBudgetPerWorker = 8u << 20;
constexpr size_t kBudgetMost = 48u << 20;
// Long groups in flight at the most: each worker's packer holds zstd's
// long window, up to 128 MiB, and its tables (about 150 MiB in all at
// level 3), so that pack --long stays within about 512 MiB on any machine.
constexpr unsigned kMostLongWorkers = 3;

uint64_t GroupBytesOf(const PackOptions& options) {
  return options.longGroups ? format::kLongGroupBytes : format::kPartBytes;
}

unsigned WorkersOf(const PackOptions& options) {
  const unsigned jobs = options.jobs == 0 ? 1 : options.jobs;
  return options.longGroups ? std::min(jobs, kMostLongWorkers) : jobs;
}

// The grouper's window of entries ordered together: several groups' worth.
uint64_t SortWindowOf(const PackOptions& options, uint64_t groupBytes) {
  if (options.walkOrder) return groupBytes;
  return std::max<uint64_t>(Grouper::kSortWindow, 4 * groupBytes);
}

// One run of the command: the output, the keys, the queues between the
// walk, the workers and the writer, and what the writer has put out.
// Owns all of it; the options and the console are the caller's.
class Packing {
 public:
  Packing(const PackOptions& options, Console& console)
      : options_(options),
        console_(console),
        jobs_(4 * size_t(WorkersOf(options)) + 4),
        groups_(std::min(kBudgetMost, kBudgetPerWorker * WorkersOf(options))),
        grouper_(jobs_, !options.walkOrder, SortWindowOf(options, GroupBytesOf(options)), WorkersOf(options),
                 GroupBytesOf(options)) {}
  Packing(const Packing&) = delete;
  Packing& operator=(const Packing&) = delete;

  // The whole command; the exit status.
  // REQUIRES: called once.
  int Run();

 private:
  // The output, the key and the header; 0 or the exit status.
  int Open();
  // A packer for each worker; 0 or the exit status.
  int MakeWorkers();
  // The walk on a thread of its own, feeding the grouper.
  std::thread StartWalk();
  // Writes the groups as they come, in order. False when a write fails.
  bool WriteGroups(std::vector<format::IndexGroup>* indexGroups);
  // The index, packed like a group, then the trailer; the exit status.
  int Finish(const std::vector<format::IndexGroup>& indexGroups);

  const PackOptions& options_;
  Console& console_;
  ArchiveOutput output_;
  std::string error_;  // why a write failed
  SecretBytes key_;
  format::Header header_;
  std::vector<unsigned char> headerBody_;
  SecretBytes macKey_;
  std::vector<unsigned char> keyBlock_;  // to recipients: the archive key wrapped to them
  JobQueue jobs_;
  OrderedGroups groups_;
  LeftOutList leftOut_;
  Grouper grouper_;
  std::unique_ptr<PackJob> job_;
  std::vector<std::unique_ptr<Worker>> pool_;
  uint64_t offset_ = 0;  // bytes written
  // --base: what the base lists, and the new level's section (stamps of
  // every file, and what is kept in the bases).
  std::unique_ptr<BaseTable> base_;
  format::LevelWriter level_;
};

int Packing::Run() {
  if (!options_.base.empty()) {
    // Read before the output is opened: a base that cannot be used leaves nothing behind.
    base_.reset(new BaseTable);
    if (int rc = base_->Load(options_, console_)) return rc;
  }
  if (int rc = Open()) return rc;
  if (int rc = MakeWorkers()) return rc;
  std::vector<unsigned char> start(format::kMagic, format::kMagic + sizeof format::kMagic);
  // Two copies: a flipped bit in one leaves the other.
  format::AppendRecord(start, format::kHeader, headerBody_.data(), headerBody_.size());
  format::AppendRecord(start, format::kHeader, headerBody_.data(), headerBody_.size());
  if (header_.recipients()) AppendKeyBlockRecords(start, keyBlock_);

  console_.StartProgress("packing", 0);
  std::thread walker = StartWalk();
  std::vector<std::thread> threads;
  for (auto& w : pool_) threads.emplace_back([&w] { w->Run(); });

  bool ok = output_.Write(start.data(), start.size(), &error_);
  offset_ = start.size();
  std::vector<format::IndexGroup> indexGroups;
  ok = ok && WriteGroups(&indexGroups);
  if (!ok || Interrupted()) {
    groups_.Abort();
    jobs_.Abort();
  }
  walker.join();
  for (auto& t : threads) t.join();
  console_.StopProgress();
  if (Interrupted()) return kExitInterrupted;
  if (!ok || groups_.aborted()) {
    if (!ok) console_.Error(error_);
    return kExitError;
  }
  return Finish(indexGroups);
}

int Packing::Open() {
  if (!output_.Open(options_.output, options_.forceTty, &error_)) {
    console_.Error(error_);
    return kExitError;
  }
  std::string error;
  bool typed = false;
  if (!options_.recipients.empty()) {
    // The packers' key text is the recipients: public, and nothing to ask for.
    key_ = SecretBytes(options_.recipients.size());
    std::memcpy(key_.data(), options_.recipients.data(), options_.recipients.size());
    key_.resize(options_.recipients.size());
  } else if (options_.encrypt && !ObtainKey(options_.key, true, &key_, &error, &typed)) {
    console_.Error(error);
    return Interrupted() ? kExitInterrupted : kExitError;
  }
  const int method = options_.longGroups ? QC_METHOD_ZSTD_LONG : format::StreamMethod(options_.method);
  if (options_.compress && QCSetCompressionMethod(method, options_.level) != 0) {
    console_.Error("this compression method is not supported");
    return kExitError;
  }
  if (!MakeHeader(options_, options_.encrypt ? &key_ : nullptr, typed, &header_, &macKey_, &keyBlock_, &error)) {
    console_.Error(error);
    return kExitError;
  }
  headerBody_ = header_.Encode();
  return 0;
}

int Packing::MakeWorkers() {
  job_.reset(new PackJob{options_, options_.encrypt ? macKey_.data() : nullptr, jobs_, groups_, console_});
  for (unsigned i = 0; i < WorkersOf(options_); ++i) {
    pool_.emplace_back(new Worker(*job_));
    if (const int rc = pool_.back()->Init(options_.encrypt ? &key_ : nullptr)) {
      console_.Error(rc == 2 ? "the cipher is not available in this build"
                             : "compression is not available in this build");
      return kExitError;
    }
  }
  return 0;
}

std::thread Packing::StartWalk() {
  return std::thread([this] {
    // Format 2 keeps owners, hard links, fifos and devices.
    WalkSettings walk = options_.walk;
    walk.extended = true;
    walk.leftOut = [this](const std::string& name, const std::string& why) { leftOut_.Add(name, why); };
    WalkEach(options_.paths, output_.Ids(), walk, console_, [this](Entry&& e) {
      if (e.type == EntryType::kFile) {
        level_.AddStamp({e.index, format::CtimeLess(e.ctimeSec, e.ctimeNsec, e.mtimeSec, e.mtimeNsec), e.ino});
      }
      uint32_t holder = 0;
      uint64_t holderEntry = 0;
      if (base_ && base_->Find(e, &holder, &holderEntry)) {
        // Unchanged since the base: listed, its bytes left where they are.
        format::Item kept;
        kept.entry = std::move(e);
        kept.length = std::min<uint64_t>(kept.entry.size, format::kPartBytes);
        level_.AddKept(holder, holderEntry, kept);
        ++base_->bases()[holder].kept;
        return;
      }
      grouper_.Add(std::move(e), console_);
    });
    grouper_.FlushRun(console_);
    console_.EndTotal();
    groups_.SetTotal(grouper_.groups());
    jobs_.Close();
  });
}

bool Packing::WriteGroups(std::vector<format::IndexGroup>* indexGroups) {
  format::IndexGroup current;
  GroupChunk chunk;
  ReadNotices notices(console_, leftOut_);
  bool ok = true;
  while (groups_.Pop(&chunk)) {
    if (current.bytes == 0) current.offset = offset_;
    if (!output_.Write(chunk.bytes.data(), chunk.bytes.size(), &error_)) {
      ok = false;
      break;
    }
    offset_ += chunk.bytes.size();
    current.bytes += chunk.bytes.size();
    if (chunk.last) {
      current.group = chunk.group;
      current.kind = chunk.kind;
      current.items = chunk.items;
      current.digest = chunk.end.digest;
      indexGroups->push_back(current);
      current = format::IndexGroup();
      for (const std::string& name : chunk.names) console_.List(ShowName(name));
      notices.Group(chunk.notices, chunk.kind == format::kPart, chunk.firstEntry);
    }
  }
  notices.Flush();
  return ok;
}

int Packing::Finish(const std::vector<format::IndexGroup>& indexGroups) {
  const std::vector<unsigned char> indexHead = format::EncodeIndexHead(indexGroups, grouper_.indexItemCount());
  // What was left out, then the level section: its head here, its stamps
  // and kept items from their spools.
  std::vector<unsigned char> indexTail = format::EncodeIndexTail(leftOut_.entries);
  const std::vector<unsigned char> level = level_.EncodeHead(base_ ? base_->bases() : std::vector<format::LevelBase>());
  indexTail.insert(indexTail.end(), level.begin(), level.end());
  if (!level_.ok()) {
    console_.Error(level_.failure());
    return kExitError;
  }
  format::GroupBegin begin;
  begin.group = grouper_.groups();
  begin.kind = format::kIndex;
  begin.streamLength = indexHead.size() + grouper_.indexItems().size() + indexTail.size() + level_.stamps().size() +
                       level_.kept().size();
  Digest indexDigest;
  uint64_t indexBytes = 0;
  const auto writeIndex = [&](std::vector<unsigned char>&& bytes) {
    indexBytes += bytes.size();
    return output_.Write(bytes.data(), bytes.size(), &error_);
  };
  if (!pool_[0]->PackIndex(begin, indexHead, grouper_.indexItems(), indexTail, writeIndex, &indexDigest,
                           {&level_.stamps(), &level_.kept()})) {
    console_.Error(!grouper_.indexItems().failure().empty() ? grouper_.indexItems().failure() : error_);
    return kExitError;
  }
  format::Trailer trailer;
  trailer.indexGroup = begin.group;
  trailer.indexOffset = offset_;
  trailer.indexBytes = indexBytes;
  trailer.groups = grouper_.groups();
  trailer.entries = grouper_.entries();
  trailer.size = grouper_.size();
  trailer.digest = trailer.ArchiveDigest(job_->macKey, headerBody_, indexDigest);
  std::vector<unsigned char> tail;
  const std::vector<unsigned char> trailerBody = trailer.Encode();
  format::AppendRecord(tail, format::kTrailer, trailerBody.data(), trailerBody.size());
  if (!output_.Write(tail.data(), tail.size(), &error_) || !output_.Commit(&error_)) {
    console_.Error(error_);
    return kExitError;
  }
  console_.Summary(grouper_.entries(), grouper_.size(), offset_ + indexBytes + tail.size());
  return console_.ExitCode();
}

// Names what killed packs to the same output left, and refuses to replace
// an archive without -f: 0, or the exit status.
int CheckOutput(const PackOptions& options, Console& console) {
  // Named, not removed: what a killed pack wrote may be all there is of it.
  if (options.output != "-") {
    for (const StalePartial& s : StalePartials(options.output)) {
      console.Warning(Quoted(s.path) + " (" + HumanBytes(double(s.size)) + ") is left from a pack to " +
                      Quoted(options.output) + " that did not end; verify or unpack it to recover what it holds, "
                      "then remove it");
    }
  }
  // An archive is not replaced by mistake; a device or pipe is written to.
  struct stat existing;
  if (!options.force && options.output != "-" && stat(options.output.c_str(), &existing) == 0 &&
      S_ISREG(existing.st_mode)) {
    console.Error(Quoted(options.output) + " already exists; not overwritten (use -f)");
    return kExitError;
  }
  return 0;
}

}  // namespace

int RunPack(const PackOptions& options, Console& console) {
  if (const int rc = CheckOutput(options, console)) return rc;
  Packing packing(options, console);
  return packing.Run();
}

}  // namespace qcpack_cli
