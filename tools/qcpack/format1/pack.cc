// qcpack pack: walks the operands, packs entries on worker threads (one
// packer each) and writes them in walk order.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include <qcpack/qcpack.h>

#include "tools/qcpack/format1/archive_digest.h"
#include "tools/qcpack/io/archive_output.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format1/format.h"
#include "tools/qcpack/format1/ordered_chunks.h"
#include "tools/qcpack/format1/record_builder.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/base/unique_fd.h"
#include "tools/qcpack/pack/walk.h"

namespace qcpack_cli {
namespace {

constexpr size_t kChunkSize = 4u << 20;
constexpr size_t kReadSize = 1u << 20;
constexpr size_t kBudgetPerWorker = 16u << 20;

// Stores what the packer hands out as archive records.
class EntryPacker : public QCStreamPacker {
 public:
  void PackedHeader(QC_STREAM* header) override {
    // The packer records a piece it could not encrypt with a damage marker.
    if (header->streamId == QC_STREAM_ID_CRPT) failed = true;
    unsigned char body[format1::kPackedHeaderSize];
    header->WriteRecord(body);
    body[QC_STREAM::kRecordSize] = header->firstPiece != 0 ? 1 : 0;
    records->Add(format1::kPackedHeader, body, sizeof body);
  }
  void PackedBytes(unsigned char* data, unsigned long length) override {
    records->AppendData(data, length);
  }

  RecordBuilder* records = nullptr;
  bool failed = false;
};

struct PackJob {
  const PackOptions& options;
  const std::vector<Entry>& entries;
  const unsigned char* macKey;  // null without encryption
  const SecretBytes* key;       // null without encryption
  OrderedChunks& chunks;
  Console& console;
  std::atomic<size_t> next{0};
};

class Worker {
 public:
  explicit Worker(PackJob& job) : job_(job), buffer_(kReadSize) {}

  // 0, or the packer's reason: 1 compression, 2 encryption unavailable.
  int Init() {
    const QString keyText = job_.key ? QString(job_.key->chars(), job_.key->size()) : QString();
    const int rc = packer_.InitQCStreamPacker(
        job_.options.compress ? FRAMED_STREAM_ALGORITHM : 0,
        job_.options.encrypt ? job_.options.cipher : 0, keyText, nullptr);
    return rc;
  }

  void Run() {
    for (;;) {
      const size_t i = job_.next.fetch_add(1);
      if (i >= job_.entries.size() || job_.chunks.aborted()) return;
      Pack(job_.entries[i]);
    }
  }

 private:
  void Skip(const Entry& e) {
    PackedChunk c;
    c.last = true;
    job_.chunks.Push(e.index, std::move(c));
  }

  void Pack(const Entry& e) {
    UniqueFd fd;
    if (e.type == EntryType::kFile && e.size > 0) {
      fd.Reset(open(e.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st;
      if (!fd || fstat(fd.get(), &st) != 0) {
        job_.console.Error("cannot read " + Quoted(e.source) + ": " + ErrnoText(errno) + "; left out");
        return Skip(e);
      }
      if (!S_ISREG(st.st_mode)) {
        job_.console.Error(Quoted(e.source) + " is no longer a regular file; left out");
        return Skip(e);
      }
      fcntl(fd.get(), F_SETFL, 0);
      posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    OrderedChunks& chunks = job_.chunks;
    RecordBuilder records(job_.macKey, kChunkSize, [&](std::vector<unsigned char>&& bytes) {
      PackedChunk c;
      c.bytes = std::move(bytes);
      chunks.Push(e.index, std::move(c));
    });
    records.Add(format1::kEntryBegin, format1::EncodeEntryBegin(e));
    Hasher content(job_.macKey, format1::kContentLabel);
    if (fd) {
      if (!PackContent(e, fd.get(), &records, &content)) {
        chunks.Abort();
        return;
      }
    }
    PackedChunk last;
    last.end.index = e.index;
    last.end.size = e.size;
    last.end.content = content.Finish();
    last.bytes = records.Finish(&last.end);
    last.last = true;
    last.written = true;
    chunks.Push(e.index, std::move(last));
  }

  // False when interrupted or aborted.
  bool PackContent(const Entry& e, int fd, RecordBuilder* records, Hasher* content) {
    packer_.records = records;
    packer_.failed = false;
    QC_STREAM header;
    header.streamId = QCStreamIdOf("FILE");
    header.streamLength = e.size;
    header.firstPiece = 1;
    packer_.Start(&header);
    uint64_t left = e.size;
    bool shrank = false;
    while (left > 0) {
      if (Interrupted() || job_.chunks.aborted()) return false;
      const size_t want = left < buffer_.size() ? size_t(left) : buffer_.size();
      ssize_t n = shrank ? 0 : read(fd, buffer_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The stream's length is fixed at its start: the rest becomes zeros.
        if (!shrank && n < 0) {
          job_.console.Error("cannot read " + Quoted(e.source) + ": " + ErrnoText(errno) +
                             "; the rest of it is stored as zeros");
        } else if (!shrank) {
          job_.console.Changed(Quoted(e.source) + " shrank while being packed; " + std::to_string(left) +
                               " bytes of it are stored as zeros");
        }
        shrank = true;
        std::memset(buffer_.data(), 0, want);
        n = static_cast<ssize_t>(want);
      }
      packer_.Add(buffer_.data(), static_cast<unsigned long>(n));
      content->Update(buffer_.data(), size_t(n));
      job_.console.AddProgress(uint64_t(n));
      left -= uint64_t(n);
    }
    unsigned char probe;
    struct stat st;
    if (!shrank && read(fd, &probe, 1) == 1) {
      job_.console.Changed(Quoted(e.source) + " grew while being packed; its first " +
                           std::to_string(e.size) + " bytes are stored");
    } else if (!shrank && fstat(fd, &st) == 0 &&
               (st.st_mtim.tv_sec != e.mtimeSec || uint32_t(st.st_mtim.tv_nsec) != e.mtimeNsec)) {
      job_.console.Changed(Quoted(e.source) + " changed while being packed");
    }
    if (packer_.failed) job_.console.Error("the packer could not encrypt part of " + Quoted(e.source));
    packer_.records = nullptr;
    return true;
  }

  PackJob& job_;
  EntryPacker packer_;
  std::vector<unsigned char> buffer_;
};

// Makes the archive header: settings, salt and the key check.
bool MakeHeader(const PackOptions& options, const SecretBytes* key, format1::ArchiveHeader* header,
                SecretBytes* macKey, std::string* error) {
  if (options.compress) {
    header->flags |= format1::kFlagCompressed;
    header->compression = FRAMED_STREAM_ALGORITHM;
    header->method = static_cast<uint8_t>(options.method);
    header->level = static_cast<int8_t>(options.level);
  }
  if (!options.encrypt) {
    header->kdf = KdfParams{0, 0, 0};
    return true;
  }
  header->flags |= format1::kFlagEncrypted;
  header->cipher = options.cipher;
  if (!RandomBytes(header->salt, sizeof header->salt)) {
    *error = "no random bytes for the archive's salt";
    return false;
  }
  if (!DeriveMacKey(*key, header->salt, header->kdf, macKey, error)) return false;
  const std::vector<unsigned char> covered = header->EncodeCovered();
  Hasher check(macKey->data(), format1::kKeyCheckLabel);
  check.Update(covered.data(), covered.size());
  header->keyCheck = check.Finish();
  return true;
}

}  // namespace

int RunPack(const PackOptions& options, Console& console) {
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
  if (options.format != 1) return RunPack2(options, console);
  ArchiveOutput output;
  std::string error;
  if (!output.Open(options.output, options.forceTty, &error)) {
    console.Error(error);
    return kExitError;
  }
  SecretBytes key;
  if (options.encrypt && !ObtainKey(options.key, true, &key, &error)) {
    console.Error(error);
    return Interrupted() ? kExitInterrupted : kExitError;
  }
  if (options.compress && QCSetCompressionMethod(options.method, options.level) != 0) {
    console.Error("this compression method is not supported");
    return kExitError;
  }
  format1::ArchiveHeader header;
  SecretBytes macKey;
  if (!MakeHeader(options, options.encrypt ? &key : nullptr, &header, &macKey, &error)) {
    console.Error(error);
    return kExitError;
  }

  const std::vector<Entry> entries = Walk(options.paths, output.Ids(), options.walk, console);
  if (Interrupted()) return kExitInterrupted;
  uint64_t total = 0;
  for (const Entry& e : entries) total += e.size;

  const unsigned workers = options.jobs == 0 ? 1 : options.jobs;
  OrderedChunks chunks(entries.size(), kBudgetPerWorker * workers);
  PackJob job{options, entries, options.encrypt ? macKey.data() : nullptr,
              options.encrypt ? &key : nullptr, chunks, console};
  std::vector<std::unique_ptr<Worker>> pool;
  for (unsigned i = 0; i < workers; ++i) {
    pool.emplace_back(new Worker(job));
    if (const int rc = pool.back()->Init()) {
      console.Error(rc == 2 ? "the cipher is not available in this build"
                            : "compression is not available in this build");
      return kExitError;
    }
  }

  const std::vector<unsigned char> headerBody = header.Encode();
  std::vector<unsigned char> start(format1::kMagic, format1::kMagic + sizeof format1::kMagic);
  const size_t headerRecordAt = start.size();
  format1::AppendRecord(start, format1::kArchiveHeader, headerBody.data(), headerBody.size());
  ArchiveDigest digest(job.macKey, start.data() + headerRecordAt, start.size() - headerRecordAt);

  console.StartProgress("packing", total);
  std::vector<std::thread> threads;
  for (auto& w : pool) threads.emplace_back([&w] { w->Run(); });

  bool ok = output.Write(start.data(), start.size(), &error);
  uint64_t written = start.size();
  format1::Final final;
  size_t entry = 0;
  PackedChunk chunk;
  while (ok && chunks.Pop(&entry, &chunk)) {
    if (!output.Write(chunk.bytes.data(), chunk.bytes.size(), &error)) {
      ok = false;
      break;
    }
    written += chunk.bytes.size();
    if (chunk.last && chunk.written) {
      ++final.entries;
      final.size += chunk.end.size;
      final.packed += chunk.end.packed;
      digest.AddEntry(chunk.end);
      if (options.verbose) console.List(ShowName(entries[entry].path));
    }
  }
  if (!ok || Interrupted()) chunks.Abort();
  for (auto& t : threads) t.join();
  console.StopProgress();
  if (Interrupted()) return kExitInterrupted;
  if (!ok || chunks.aborted()) {
    if (!ok) console.Error(error);
    return kExitError;
  }
  final.digest = digest.Finish(final);
  std::vector<unsigned char> tail;
  const std::vector<unsigned char> finalBody = final.Encode();
  format1::AppendRecord(tail, format1::kFinal, finalBody.data(), finalBody.size());
  if (!output.Write(tail.data(), tail.size(), &error) || !output.Commit(&error)) {
    console.Error(error);
    return kExitError;
  }
  console.Summary(final.entries, final.size, written + tail.size());
  return console.ExitCode();
}

}  // namespace qcpack_cli
