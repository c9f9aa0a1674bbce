#include "tools/qcpack/restore/unpack.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/read/index_check.h"
#include "tools/qcpack/read/levels.h"
#include "tools/qcpack/read/not_whole.h"
#include "tools/qcpack/read/read_report.h"
#include "tools/qcpack/read/archive_keys.h"
#include "tools/qcpack/read/record_reader.h"
#include "tools/qcpack/read/scan.h"
#include "tools/qcpack/read/stored_index.h"
#include "tools/qcpack/restore/extract.h"
#include "tools/qcpack/restore/group_pool.h"
#include "tools/qcpack/restore/restore_root.h"
#include "tools/qcpack/restore/shared_content.h"

namespace qcpack_cli {

namespace {

// The extractor of unpack: into the directory asked for, made first.
int OpenExtractor(const UnpackOptions& options, Console& console, std::unique_ptr<Extractor>* out) {
  UniqueFd root;
  std::string error;
  if (!OpenRestoreRoot(options.directory, &root, &error)) {
    console.Error(error);
    return kExitError;
  }
  std::unique_ptr<Extractor> extractor(new Extractor(std::move(root), options.force, options.keepModes));
  extractor->SetSkipExisting(options.skipOld);
  extractor->SetOwners(options.sameOwner < 0 ? geteuid() == 0 : options.sameOwner == 1, options.numericOwner);
  extractor->SetAttributes(options.xattrs, options.acls);
  extractor->SetCopyThreads(options.jobs);
  extractor->SetExcludes(&options.selection);
  *out = std::move(extractor);
  return 0;
}

// Large files some part of which never came or failed: their temporaries go.
void DropIncomplete(Restore& restore, Console& console) {
  for (auto& l : restore.large) {
    if (l.second.parts.count(UINT64_MAX) != 0) continue;
    l.second.file.reset();
    std::lock_guard<std::mutex> lock(restore.mutex);
    restore.Lost(l.second.entry);
    if (!l.second.failed) {
      console.Damage("damaged entry " + Quoted(l.second.entry.path) + ": incomplete, " +
                     std::to_string(l.second.parts.size()) + " of its parts restored");
    }
  }
}

// Long groups in flight at the most: each worker holds zstd's window and
// an item of up to the group bound (128 MiB each), so that restoring a
// long archive stays within about 512 MiB on any machine.
constexpr unsigned kMostLongWorkers = 2;

unsigned WorkersFor(const format::Header& header, unsigned jobs) {
  return header.longGroups() ? std::min(jobs, kMostLongWorkers) : jobs;
}

}  // namespace

namespace format {

namespace {

// The entries a level keeps in its bases, restored (or verified) from each
// base as a selection of its entries: 0, or the exit status when a base
// is missing or not the one the level names (nothing written then).
int RestoreFromBases(ArchiveInput& input, StoredIndex* index, const UnpackOptions& options,
                     const ArchiveKeyOpener& openKey, Console& console, UnpackOptions::Totals* done) {
  if (index == nullptr) {
    if (!input.seekable()) {
      console.Error("this archive is a level that keeps entries in its bases: it is read from a file, not a pipe");
      return kExitError;
    }
    console.Damage("the index is damaged: the entries this level keeps in its bases are not restored");
    return 0;
  }
  std::vector<NeededBase> bases;
  const int found = FindBases(*index, BaseDirectory(options.baseDir, options.archive), options.selection, console,
                              &bases);
  // Nothing is written without every base; verify checks what it has (the
  // exit status says what it had not).
  if (found != 0 && !options.verifyOnly) return found;
  for (const NeededBase& base : bases) {
    if (Interrupted()) return kExitInterrupted;
    ArchiveInput in;
    std::string error;
    if (!in.Open(base.path, false, &error)) {
      console.Error(error);
      return kExitError;
    }
    UnpackOptions taken = options;
    taken.archive = base.path;
    taken.selection = Selection();
    taken.entries = &base.entries;
    taken.fromBases = done;
    // A base without encryption is named by its digest under the level's key.
    taken.allowUnencrypted = true;
    in.SetReadAhead(4096);
    if (in.Fill(sizeof kMagic) < sizeof kMagic ||
        std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) {
      console.Error(Quoted(base.path) + " is not an archive of this format");
      return kExitError;
    }
    const int rc = UnpackArchive(in, taken, openKey, console);
    if (rc == kExitError || rc == kExitInterrupted) return rc;
  }
  return 0;
}

}  // namespace

int UnpackArchive(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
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
  std::unique_ptr<Extractor> extractor;
  Restore restore;
  restore.Open(header, keys);
  restore.verbose = options.verbose;
  restore.selection = options.selection.Everything() ? nullptr : &options.selection;
  restore.entries = options.entries;
  restore.toStdout = options.toStdout;
  // In an archive file with an intact index, the index is read first:
  // each group's items are held against it before anything of them is
  // restored, and names asked for have only their groups read. From a pipe
  // the index comes last: the items are held for it, and checked at the end.
  StoredIndex index;
  input.SetReadAhead(4096);
  std::string unkept;  // the scan meets the same and says it
  // With names, the groups that hold them are found as the index is opened
  // (and for a base of a level, those of the entries the level keeps there).
  IndexedWants wants;
  StoredIndex::EachItem walked;
  if (options.selection.HasNames() || options.entries != nullptr) {
    walked = [&](const format::IndexItem& i) { wants.Walked(i, restore); };
  } else if ((header.flags & format::kFlagContentRefs) != 0) {
    // The files whose content entries taken share: only these are held
    // for them (kept aside when not restored themselves, as with
    // --exclude; with -O and verify, hashed as they verify).
    walked = [&](const format::IndexItem& i) {
      if (i.item.reference() && restore.Asked(i.item.entry)) restore.contentTargets.insert(i.item.entry.sameAs);
    };
  }
  const bool indexed = input.seekable() && ListFromIndex(input, headerBody, restore, &index, &unkept, walked);
  if (!indexed) restore.contentTargets.clear();  // named by an index that is not whole
  const bool partial = indexed && (options.selection.HasNames() || options.entries != nullptr);
  // A level: the bases that hold what it keeps are found and checked
  // before anything is written, and their entries restored first, so
  // that the level's folders get their modes and times last.
  UnpackOptions::Totals fromBases;
  if (header.namesBases && options.entries == nullptr) {
    if (int rc = RestoreFromBases(input, indexed ? &index : nullptr, options, openKey, console, &fromBases)) {
      QCSecureWipe(keys.libKey, sizeof keys.libKey);
      return rc;
    }
  }
  if (!options.verifyOnly && !options.toStdout) {
    if (int rc = OpenExtractor(options, console, &extractor)) return rc;
    restore.extractor = extractor.get();
  }
  restore.indexKnown = indexed;
  restore.prefixOnly = partial;
  restore.holdItems = !indexed;
  input.SetReadAhead(size_t(1) << 20);
  console.StartProgress(options.verifyOnly ? "verifying" : "unpacking", input.size());
  ScanResult scan;
  GroupPool::Outcome outcome;
  std::vector<bool> wanted;
  {
    // No more workers than groups to read: a name or two takes one.
    const unsigned jobs =
        partial ? unsigned(std::min<uint64_t>(
                      options.jobs, std::max<uint64_t>(1, wants.count + wants.targets.size() + wants.contentTargets.size())))
                : options.jobs;
    GroupPool pool(restore, WorkersFor(header, jobs), console);
    if (partial) {
      ScanIndexed(input, index, restore, pool, console, &scan, &wanted, &wants);
    } else {
      Scan(reader, input, pool, console, &scan, indexed ? &index : nullptr);
    }
    pool.Close();
    outcome = std::move(pool.outcome());
  }
  QCSecureWipe(keys.libKey, sizeof keys.libKey);
  console.StopProgress();
  if (Interrupted()) return kExitInterrupted;
  if (partial) {
    CheckIndexed(index, scan, wanted, restore, console);
  } else {
    CheckIndex(outcome, scan, headerBody, restore.macKey, restore, console, indexed ? &index : nullptr);
  }
  DropIncomplete(restore, console);
  RestoreSharedContent(restore, console);
  if (extractor) extractor->Finish(console);
  TakeChangedCopies(restore);
  TellNotWhole(restore, !options.verifyOnly, console);
  ReportUnmatched(options.selection, console);
  if (std::getenv("QCPACK_REPORT_READ") != nullptr) ReportRead(input);
  // The archive's size is what the entries came from only when all were taken.
  const uint64_t archive = input.size() != 0 ? input.size() : input.offset();
  if (options.fromBases != nullptr) {
    options.fromBases->entries += restore.entriesDone;
    options.fromBases->bytes += restore.bytesDone;
  }
  if (options.entries == nullptr) {
    console.Summary(restore.entriesDone + fromBases.entries, restore.bytesDone + fromBases.bytes,
                    options.selection.Everything() ? archive : 0, fromBases.entries);
  }
  return console.ExitCode();
}

}  // namespace format

}  // namespace qcpack_cli
