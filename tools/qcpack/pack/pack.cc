// qcpack pack, archive format 2: the walk groups entries as it finds
// them; workers pack each group as one library stream (a large file's
// parts as streams of their own); the writer puts the groups out in order,
// then the index and the trailer.
#include "tools/qcpack/pack/pack.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <qcpack/qcpack.h>

#include "tools/qcpack/io/archive_output.h"
#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/base/crc32c.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/pack/group_stager.h"
#include "tools/qcpack/pack/pipeline.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/base/unique_fd.h"
#include "tools/qcpack/pack/walk.h"

namespace qcpack_cli {
namespace {

constexpr size_t kHandOver = 1u << 20;  // records handed to the writer at a time
constexpr size_t kStage = 1u << 20;     // plain bytes given to the packer at a time
// Per worker: one buffer being read into while the other is packed. With
// the zstd context (about 6 MiB) and the records in flight, 15 workers stay
// within 256 MiB.
constexpr size_t kStageBuffers = 2;
constexpr size_t kBudgetPerWorker = 8u << 20;
constexpr size_t kBudgetMost = 48u << 20;  // records in flight at the most
// The index's items held in memory while the walk runs; the rest wait in
// a temporary file.
constexpr size_t kIndexMemory = 8u << 20;
// The content of the entries ordered together before they are cut into
// runs (unless --walk-order), and at most how many entries that is.
constexpr uint64_t kSortWindow = 64u << 20;
constexpr size_t kSortWindowItems = 4 * format::kRunItems;

const QC_STREAM kGroupStream = [] {
  QC_STREAM h;
  h.streamId = QCStreamIdOf("GRUP");
  h.firstPiece = 1;
  return h;
}();

// Frames what a packer hands out as 'h' and 'd' records, in chunks.
class GroupRecords {
 public:
  using Sink = std::function<bool(std::vector<unsigned char>&&)>;
  explicit GroupRecords(Sink sink) : sink_(std::move(sink)) {}

  void Add(uint8_t type, const unsigned char* body, size_t length) {
    CloseData();
    format::AppendRecord(chunk_, type, body, length);
  }
  void Add(uint8_t type, const std::vector<unsigned char>& body) { Add(type, body.data(), body.size()); }
  void AppendData(const unsigned char* data, size_t length) {
    packed_ += length;
    while (length > 0) {
      if (format::FillDataRecord(chunk_, &openData_, &data, &length)) CloseData();
    }
  }
  void CloseData() {
    if (format::SealDataRecord(chunk_, &openData_) == SIZE_MAX) return;
    if (chunk_.size() >= kHandOver && sink_) {
      std::vector<unsigned char> out;
      out.swap(chunk_);
      ok_ = sink_(std::move(out)) && ok_;
      chunk_.reserve(kHandOver + format::kMaxDataRecord + 64);
    }
  }
  std::vector<unsigned char> Take() {
    CloseData();
    std::vector<unsigned char> out;
    out.swap(chunk_);
    return out;
  }
  uint64_t packed() const { return packed_; }
  bool ok() const { return ok_; }

 private:
  Sink sink_;
  std::vector<unsigned char> chunk_;
  size_t openData_ = SIZE_MAX;
  uint64_t packed_ = 0;
  bool ok_ = true;
};

class GroupPacker : public QCStreamPacker {
 public:
  void PackedHeader(QC_STREAM* header) override {
    if (header->streamId == QC_STREAM_ID_CRPT) failed = true;
    const auto body = format::EncodePackedHeader(*header);
    records->Add(format::kPackedHeader, body.data(), body.size());
  }
  void PackedBytes(unsigned char* data, unsigned long length) override {
    records->AppendData(data, length);
  }
  GroupRecords* records = nullptr;
  bool failed = false;
};

struct PackJob2 {
  const PackOptions& options;
  const unsigned char* macKey;  // null without encryption
  JobQueue& jobs;
  OrderedGroups& out;
  Console& console;
};

// Packs groups as one library stream each (a large file's part as one
// group): a reader thread gives it each item's header, bytes and digest.
class Worker2 {
 public:
  explicit Worker2(PackJob2& job) : job_(job), pipe_(kStageBuffers, kStage + 1) {}

  int Init(const SecretBytes* key) {
    const QString keyText = key ? QString(key->chars(), key->size()) : QString();
    const int rc = packer_.InitQCStreamPacker(job_.options.compress ? FRAMED_STREAM_ALGORITHM : 0,
                                              job_.options.encrypt ? job_.options.cipher : 0, keyText,
                                              nullptr);
    if (rc == 0) packer_.SealHeaders(true);
    return rc;
  }

  // Reads on one thread and packs on another, until the walk is done or
  // the work is aborted.
  void Run() {
    std::thread reader([this] {
      GroupStager read(job_.macKey, kStage, job_.options.verbose, job_.console, pipe_);
      GroupJob g;
      while (job_.jobs.Pop(&g)) {
        if (!read.Read(g)) {
          AbortAll();
          break;
        }
      }
      pipe_.Close();
    });
    if (!PackAll()) AbortAll();
    reader.join();
  }

  // Packs the index (its head, the spooled items, its tail) into records
  // handed to `sink` as they fill; the worker must not be running. The
  // packer is given whole stages, as for any group. False when the items
  // cannot be read back or the sink fails.
  bool PackIndex(const format::GroupBegin& begin, const std::vector<unsigned char>& head, ByteSpool& items,
                 const std::vector<unsigned char>& tail, const GroupRecords::Sink& sink, Digest* digest) {
    GroupRecords records(sink);
    packer_.records = &records;
    const std::vector<unsigned char> beginBody = begin.Encode();
    records.Add(format::kGroupBegin, beginBody);
    Hasher h(job_.macKey, format::kIndexLabel);
    h.Update(beginBody.data(), beginBody.size());
    QC_STREAM header = kGroupStream;
    header.streamId = QCStreamIdOf("INDX");
    header.streamLength = begin.streamLength;
    packer_.Start(&header);
    std::vector<unsigned char> stage(kStage);
    size_t used = 0;
    const auto give = [&](const unsigned char* data, size_t n) {
      h.Update(data, n);
      while (n > 0) {
        const size_t k = std::min(n, kStage - used);
        std::memcpy(stage.data() + used, data, k);
        used += k;
        data += k;
        n -= k;
        if (used == kStage) {
          packer_.Add(stage.data(), static_cast<unsigned long>(used));
          used = 0;
        }
      }
      return records.ok();
    };
    bool ok = give(head.data(), head.size()) && items.ReadAll(kStage, give) && give(tail.data(), tail.size());
    if (used != 0) packer_.Add(stage.data(), static_cast<unsigned long>(used));
    format::GroupEnd end;
    end.group = begin.group;
    end.digest = h.Finish();
    records.CloseData();
    end.packed = records.packed();
    records.Add(format::kGroupEnd, end.Encode());
    *digest = end.digest;
    packer_.records = nullptr;
    ok = records.ok() && ok;
    return ok && sink(records.Take());
  }

 private:
  void AbortAll() {
    job_.out.Abort();
    job_.jobs.Abort();
    pipe_.Abort();
  }

  // Packs what the reader sends, group by group. False on a failure or
  // once the work was aborted.
  bool PackAll() {
    StageMessage m;
    std::unique_ptr<GroupRecords> records;
    format::GroupBegin begin;
    while (pipe_.Receive(&m)) {
      if (Interrupted() || job_.out.aborted()) return false;
      switch (m.kind) {
        case StageMessage::kStart: {
          begin = m.begin;
          const uint64_t group = begin.group;
          OrderedGroups& out = job_.out;
          records.reset(new GroupRecords([&out, group](std::vector<unsigned char>&& bytes) {
            GroupChunk c;
            c.group = group;
            c.bytes = std::move(bytes);
            return out.Push(std::move(c));
          }));
          packer_.records = records.get();
          packer_.failed = false;
          records->Add(format::kGroupBegin, begin.Encode());
          QC_STREAM header = kGroupStream;
          header.streamLength = begin.streamLength;
          packer_.Start(&header);
          break;
        }
        case StageMessage::kBytes:
          if (!records) return false;
          packer_.Add(m.buffer.data(), static_cast<unsigned long>(m.used));
          pipe_.GiveBack(std::move(m.buffer));
          break;
        case StageMessage::kEnd:
          if (!records || !EndGroup(begin, *records, m)) return false;
          records.reset();
          break;
      }
    }
    return !records && !job_.out.aborted() && !Interrupted();
  }

  bool EndGroup(const format::GroupBegin& begin, GroupRecords& records, StageMessage& m) {
    const uint64_t group = begin.group;
    if (packer_.OverfedBytes() != 0) {
      // A file gave more than its stat size: a change, as for one that grew.
      job_.console.Changed("group " + std::to_string(group) + " was given " +
                           std::to_string(packer_.OverfedBytes()) + " bytes more than it holds; they are not stored");
    }
    if (packer_.failed) job_.console.Error("the packer could not encrypt part of group " + std::to_string(group));
    packer_.records = nullptr;
    GroupChunk last;
    last.group = group;
    last.last = true;
    last.kind = begin.kind;
    last.items = begin.items;
    last.firstEntry = begin.firstEntry;
    last.end.group = group;
    last.end.digest = m.digest;
    records.CloseData();
    last.end.packed = records.packed();
    records.Add(format::kGroupEnd, last.end.Encode());
    last.bytes = records.Take();
    last.names = std::move(m.names);
    last.notices = std::move(m.notices);
    return records.ok() && job_.out.Push(std::move(last));
  }

  PackJob2& job_;
  GroupPacker packer_;
  StagePipe pipe_;
};

// What an entry is ordered by: the extension of its name (what follows the
// last dot of its last part), then that last part. Files of one kind, and
// the copies of one file in different folders, then meet in one window.
// Directories and links come first (they have no content), then files
// without an extension.
std::string OrderKey(const format::Item& item) {
  if (item.entry.type != EntryType::kFile) return std::string();
  const std::string& p = item.entry.path;
  const size_t slash = p.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = p.rfind('.');
  std::string key = dot == std::string::npos || dot < base ? std::string(1, '\x01') : p.substr(dot);
  key += '\0';
  key.append(p, base, std::string::npos);
  return key;
}

// The data extents of a sparse file up to `size`, in the file's offsets,
// found with SEEK_DATA and SEEK_HOLE. False when they cannot be found (the
// file is then stored whole, its holes as zeros).
bool FindExtents(const std::string& source, uint64_t size, std::vector<format::Extent>* out) {
  out->clear();
  UniqueFd fd(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  uint64_t at = 0;
  while (at < size) {
    const off_t data = lseek(fd.get(), static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole to the end
    if (data < 0) return false;
    if (uint64_t(data) >= size) break;
    const off_t hole = lseek(fd.get(), data, SEEK_HOLE);
    if (hole <= data) return false;
    const uint64_t end = std::min<uint64_t>(uint64_t(hole), size);
    out->push_back({uint64_t(data), end - uint64_t(data)});
    at = end;
  }
  return true;
}

// Gives the item the map of the extents within its range, from those of
// its file (in the file's offsets, in order), bounded to kMostExtents.
// `from`: the first of them that may reach into the range; moved on past
// those that end within it.
void MapItem(format::Item* item, uint64_t span, const std::vector<format::Extent>& extents, size_t* from) {
  item->mapped = true;
  item->span = span;
  item->extents.clear();
  const uint64_t begin = item->offset, end = item->offset + span;
  size_t i = *from;
  for (; i < extents.size() && extents[i].offset < end; ++i) {
    const uint64_t a = std::max(extents[i].offset, begin);
    const uint64_t b = std::min(extents[i].offset + extents[i].length, end);
    if (a < b) item->extents.push_back({a - begin, b - a});
    if (extents[i].offset + extents[i].length > end) break;  // goes on into the next range
  }
  *from = i;
  format::BoundExtents(&item->extents);
  item->length = 0;
  for (const format::Extent& x : item->extents) item->length += x.length;
}

// Cuts the walk into groups, in a way that depends on the entries alone.
class Grouper {
 public:
  // ordered: entries are ordered by OrderKey over `window` bytes of the
  // walk before they are cut into runs; else runs follow the walk.
  Grouper(JobQueue& jobs, bool ordered, uint64_t window) : jobs_(jobs), ordered_(ordered), window_(window) {}

  void Add(Entry&& e, Console& console) {
    console.AddTotal(e.size);
    ++entries_;
    size_ += e.size;
    if (e.type == EntryType::kFile && e.size > format::kPartBytes) {
      // A sparse file is opened once for the extents of all its parts.
      std::vector<format::Extent> extents;
      const bool mapped = e.sparse && FindExtents(e.source, e.size, &extents);
      size_t from = 0;
      for (uint64_t at = 0; at < e.size; at += format::kPartBytes) {
        format::Item part;
        part.entry = e;
        part.offset = at;
        part.length = std::min<uint64_t>(format::kPartBytes, e.size - at);
        if (mapped) MapItem(&part, part.length, extents, &from);
        Emit(format::kPart, {part});
      }
      return;
    }
    format::Item item;
    item.length = e.size;
    item.entry = std::move(e);
    pendingBytes_ += item.length;
    pending_.push_back(std::move(item));
    if (pendingBytes_ >= window_ || pending_.size() >= kSortWindowItems) Cut(false);
  }

  // Cuts what the walk found so far into runs: by extension over the
  // whole window when asked (files of one kind meet in one run), then in
  // turn. A run that is not full waits for more, unless the walk is done.
  void Cut(bool final) {
    if (ordered_) {
      // Keys made once, the walk's position breaking ties: the order
      // depends on the entries alone.
      std::vector<std::pair<std::string, size_t>> keys(pending_.size());
      for (size_t i = 0; i < pending_.size(); ++i) keys[i] = {OrderKey(pending_[i]), i};
      std::sort(keys.begin(), keys.end());
      std::vector<format::Item> sorted;
      sorted.reserve(pending_.size());
      for (auto& k : keys) sorted.push_back(std::move(pending_[k.second]));
      pending_.swap(sorted);
    }
    std::vector<format::Item> run;
    uint64_t runBytes = 0;
    for (format::Item& item : pending_) {
      if (!run.empty() && (runBytes + item.length > format::kRunBytes || run.size() >= format::kRunItems)) {
        Emit(format::kRun, std::move(run));
        run.clear();
        runBytes = 0;
      }
      runBytes += item.length;
      run.push_back(std::move(item));
    }
    pending_.clear();
    pendingBytes_ = 0;
    if (final) {
      if (!run.empty()) Emit(format::kRun, std::move(run));
      return;
    }
    pending_ = std::move(run);
    for (const format::Item& i : pending_) pendingBytes_ += i.length;
  }

  void FlushRun() { Cut(true); }

  uint64_t groups() const { return next_; }
  uint64_t entries() const { return entries_; }
  uint64_t size() const { return size_; }
  uint64_t indexItemCount() const { return indexItemCount_; }
  ByteSpool& indexItems() { return indexItems_; }

 private:
  void Emit(uint8_t kind, std::vector<format::Item> items) {
    GroupJob job;
    job.begin.group = next_++;
    job.begin.kind = kind;
    job.begin.items = static_cast<uint32_t>(items.size());
    job.begin.firstEntry = items.front().entry.index;
    // A sparse file of a run stores its data extents alone (a part has its
    // map already): the stream's length depends on them.
    std::vector<format::Extent> extents;
    for (format::Item& i : items) {
      size_t from = 0;
      if (i.entry.sparse && !i.mapped && FindExtents(i.entry.source, i.entry.size, &extents)) {
        MapItem(&i, i.length, extents, &from);
      }
    }
    uint64_t at = 0;
    for (const format::Item& i : items) {
      indexWriter_.Append(indexItems_.tail(), job.begin.group, at, i);
      indexItems_.Spill();
      ++indexItemCount_;
      at += format::ItemHeaderSize(i) + i.length + format::kShortItemDigest;
    }
    job.begin.streamLength = at;
    job.items = std::move(items);
    jobs_.Push(std::move(job));
  }

  JobQueue& jobs_;
  bool ordered_;
  uint64_t window_;
  std::vector<format::Item> pending_;
  uint64_t pendingBytes_ = 0;
  uint64_t next_ = 0;
  uint64_t entries_ = 0;
  uint64_t size_ = 0;
  // Every item in its stored form, for the index.
  ByteSpool indexItems_{kIndexMemory};
  format::IndexItemWriter indexWriter_{true};
  uint64_t indexItemCount_ = 0;
};

// The library's salt and cost for this key text in this process: packed
// once into a throwaway stream and read from its first piece, so that the
// archive header can name them and unpacking derives that key alone.
class SaltProbe : public QCStreamPacker {
 public:
  void PackedHeader(QC_STREAM* header) override {
    encrypted_ = (header->mediaAttributes & MEDIA_ENCRYPTED) != 0;
  }
  void PackedBytes(unsigned char* data, unsigned long length) override {
    if (encrypted_ && bytes_.size() < 64) bytes_.insert(bytes_.end(), data, data + length);
  }
  bool Probe(uint16_t cipher, const SecretBytes& key, format::Header* header) {
    if (InitQCStreamPacker(0, cipher, QString(key.chars(), key.size()), nullptr) != 0) return false;
    QC_STREAM h;
    h.streamId = QCStreamIdOf("SALT");
    h.streamLength = 1;
    h.firstPiece = 1;
    Start(&h);
    unsigned char one = 0;
    Add(&one, 1);
    // A 4-byte length, then the piece: version, cipher, log2N, r, p, salt.
    if (bytes_.size() < 4 + 21 || bytes_[4] < 2) return false;
    header->libLog2N = bytes_[6];
    header->libR = bytes_[7];
    header->libP = bytes_[8];
    std::memcpy(header->libSalt, bytes_.data() + 9, 16);
    return true;
  }

 private:
  bool encrypted_ = false;
  std::vector<unsigned char> bytes_;
};

// typed: the key came from the prompt, and *key becomes its stretched text.
bool MakeHeader2(const PackOptions& options, SecretBytes* key, bool typed, format::Header* header,
                 SecretBytes* macKey, std::string* error) {
  header->flags |= format::kFlagEntryExtras | format::kFlagSparseMaps | format::kFlagCompactIndex |
                   format::kFlagShortItemDigests;
  if (options.compress) {
    header->flags |= format::kFlagCompressed;
    header->compression = FRAMED_STREAM_ALGORITHM;
    header->method = static_cast<uint8_t>(format::StreamMethod(options.method));
    header->level = static_cast<int8_t>(options.level);
  }
  if (!options.encrypt) return true;
  header->flags |= format::kFlagEncrypted;
  header->cipher = options.cipher;
  header->macKdf = KdfParams{};
  if (!RandomBytes(header->macSalt, sizeof header->macSalt)) {
    *error = "no random bytes for the archive's salt";
    return false;
  }
  if (typed) {
    // A person's key is weak: every derivation from it pays for the stretch.
    header->flags |= format::kFlagStretchedKey;
    header->stretchLog2N = format::kTypedKeyLog2N;
    SecretBytes stretched;
    if (!StretchTypedKey(*key, header->macSalt, header->stretchLog2N, &stretched, error)) return false;
    *key = std::move(stretched);
  }
  SaltProbe probe;
  if (!probe.Probe(options.cipher, *key, header)) {
    *error = "the cipher is not available in this build";
    return false;
  }
  if (!DeriveMacKeyHashed(*key, header->macSalt, header->macKdf, macKey, error)) return false;
  header->keyCheck = KeyCheck(format::KeyHeaderOf(*header), *macKey);
  return true;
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
  ArchiveOutput output;
  std::string error;
  if (!output.Open(options.output, options.forceTty, &error)) {
    console.Error(error);
    return kExitError;
  }
  SecretBytes key;
  bool typed = false;
  if (options.encrypt && !ObtainKey(options.key, true, &key, &error, &typed)) {
    console.Error(error);
    return Interrupted() ? kExitInterrupted : kExitError;
  }
  if (options.compress && QCSetCompressionMethod(format::StreamMethod(options.method), options.level) != 0) {
    console.Error("this compression method is not supported");
    return kExitError;
  }
  format::Header header;
  SecretBytes macKey;
  if (!MakeHeader2(options, options.encrypt ? &key : nullptr, typed, &header, &macKey, &error)) {
    console.Error(error);
    return kExitError;
  }

  const unsigned workers = options.jobs == 0 ? 1 : options.jobs;
  JobQueue jobs(4 * size_t(workers) + 4);
  OrderedGroups groups(std::min(kBudgetMost, kBudgetPerWorker * workers));
  LeftOutList leftOut;
  PackJob2 job{options, options.encrypt ? macKey.data() : nullptr, jobs, groups, console};
  std::vector<std::unique_ptr<Worker2>> pool;
  for (unsigned i = 0; i < workers; ++i) {
    pool.emplace_back(new Worker2(job));
    if (const int rc = pool.back()->Init(options.encrypt ? &key : nullptr)) {
      console.Error(rc == 2 ? "the cipher is not available in this build"
                            : "compression is not available in this build");
      return kExitError;
    }
  }

  const std::vector<unsigned char> headerBody = header.Encode();
  std::vector<unsigned char> start(format::kMagic, format::kMagic + sizeof format::kMagic);
  // Two copies: a flipped bit in one leaves the other.
  format::AppendRecord(start, format::kHeader, headerBody.data(), headerBody.size());
  format::AppendRecord(start, format::kHeader, headerBody.data(), headerBody.size());

  console.StartProgress("packing", 0);
  // Format 2 keeps owners, hard links, fifos and devices.
  WalkSettings walk = options.walk;
  walk.extended = true;
  walk.leftOut = [&leftOut](const std::string& name, const std::string& why) { leftOut.Add(name, why); };
  Grouper grouper(jobs, !options.walkOrder, options.walkOrder ? format::kRunBytes : kSortWindow);
  std::thread walker([&] {
    WalkEach(options.paths, output.Ids(), walk, console, [&](Entry&& e) { grouper.Add(std::move(e), console); });
    grouper.FlushRun();
    console.EndTotal();
    groups.SetTotal(grouper.groups());
    jobs.Close();
  });
  std::vector<std::thread> threads;
  for (auto& w : pool) threads.emplace_back([&w] { w->Run(); });

  bool ok = output.Write(start.data(), start.size(), &error);
  uint64_t offset = start.size();
  std::vector<format::IndexGroup> indexGroups;
  format::IndexGroup current;
  GroupChunk chunk;
  ReadNotices notices(console, leftOut);
  while (ok && groups.Pop(&chunk)) {
    if (current.bytes == 0) current.offset = offset;
    if (!output.Write(chunk.bytes.data(), chunk.bytes.size(), &error)) {
      ok = false;
      break;
    }
    offset += chunk.bytes.size();
    current.bytes += chunk.bytes.size();
    if (chunk.last) {
      current.group = chunk.group;
      current.kind = chunk.kind;
      current.items = chunk.items;
      current.digest = chunk.end.digest;
      indexGroups.push_back(current);
      current = format::IndexGroup();
      for (const std::string& name : chunk.names) console.List(ShowName(name));
      notices.Group(chunk.notices, chunk.kind == format::kPart, chunk.firstEntry);
    }
  }
  notices.Flush();
  if (!ok || Interrupted()) {
    groups.Abort();
    jobs.Abort();
  }
  walker.join();
  for (auto& t : threads) t.join();
  console.StopProgress();
  if (Interrupted()) return kExitInterrupted;
  if (!ok || groups.aborted()) {
    if (!ok) console.Error(error);
    return kExitError;
  }

  // The index, packed like a group, then the trailer.
  const std::vector<unsigned char> indexHead = format::EncodeIndexHead(indexGroups, grouper.indexItemCount());
  const std::vector<unsigned char> indexTail = format::EncodeIndexTail(leftOut.entries);
  format::GroupBegin begin;
  begin.group = grouper.groups();
  begin.kind = format::kIndex;
  begin.streamLength = indexHead.size() + grouper.indexItems().size() + indexTail.size();
  Digest indexDigest;
  uint64_t indexBytes = 0;
  const auto writeIndex = [&](std::vector<unsigned char>&& bytes) {
    indexBytes += bytes.size();
    return output.Write(bytes.data(), bytes.size(), &error);
  };
  if (!pool[0]->PackIndex(begin, indexHead, grouper.indexItems(), indexTail, writeIndex, &indexDigest)) {
    console.Error(!grouper.indexItems().failure().empty() ? grouper.indexItems().failure() : error);
    return kExitError;
  }
  format::Trailer trailer;
  trailer.indexGroup = begin.group;
  trailer.indexOffset = offset;
  trailer.indexBytes = indexBytes;
  trailer.groups = grouper.groups();
  trailer.entries = grouper.entries();
  trailer.size = grouper.size();
  trailer.digest = trailer.ArchiveDigest(job.macKey, headerBody, indexDigest);
  std::vector<unsigned char> tail;
  const std::vector<unsigned char> trailerBody = trailer.Encode();
  format::AppendRecord(tail, format::kTrailer, trailerBody.data(), trailerBody.size());
  if (!output.Write(tail.data(), tail.size(), &error) || !output.Commit(&error)) {
    console.Error(error);
    return kExitError;
  }
  console.Summary(grouper.entries(), grouper.size(), offset + indexBytes + tail.size());
  return console.ExitCode();
}

}  // namespace qcpack_cli
