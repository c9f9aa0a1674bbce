// qcpack unpack and qcpack verify: read the archive once, restore (or only
// check) every entry on worker threads, then make links and set the
// directories' modes and times.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <qcpack/qcpack.h>

#include "tools/qcpack/io/archive_input.h"
#include "tools/qcpack/format1/archive_scanner.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/restore/extract.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/crypto/keys.h"
#include "tools/qcpack/format1/piece_keys.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/read/unpack2.h"
#include "tools/qcpack/format1/unpack_pool.h"

namespace qcpack_cli {

bool OpenRestoreRoot(const std::string& path, UniqueFd* root, std::string* error) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string prefix = path.substr(0, at);
      if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "cannot create the directory " + Quoted(prefix) + ": " + ErrnoText(errno);
        return false;
      }
    }
  }
  root->Reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*root) {
    *error = "cannot open the directory " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  return true;
}

void ReportUnmatched(const Selection& selection, Console& console) {
  for (const std::string& name : selection.Unmatched()) console.Error(Quoted(name) + ": not found in the archive");
}

int RunUnpack(const UnpackOptions& options, Console& console) {
  ArchiveInput input;
  std::string error;
  if (!input.Open(options.archive, options.forceTty, &error)) {
    console.Error(error);
    return kExitError;
  }
  // Names asked for may be found through the index: nothing read ahead yet.
  if (options.selection.HasNames()) input.SetReadAhead(4096);
  return UnpackArchive(input, options,
                       [&](const KeyHeader& header, SecretBytes* key, SecretBytes* macKey) {
                         return OpenArchiveKey(header, options.key, console, key, macKey);
                       },
                       console);
}

int UnpackArchive(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
                  Console& console) {
  if (IsFormat2(input)) return UnpackArchive2(input, options, openKey, console);
  input.SetReadAhead(size_t(1) << 20);
  if (options.toStdout) {
    console.Error("unpack -O needs an archive of format 2");
    return kExitError;
  }
  std::string error;
  ArchiveScanner scanner(input, console);
  format1::ArchiveHeader header;
  if (int rc = scanner.ReadHeader(&header)) return rc;

  SecretBytes key;
  SecretBytes macKey;
  if (header.encrypted()) {
    if (int rc = openKey(format1::KeyHeaderOf(header), &key, &macKey)) return rc;
  } else if (int rc = RefuseUnencrypted(options.key, options.allowUnencrypted, console)) {
    return rc;
  }

  std::unique_ptr<Extractor> extractor;
  if (!options.verifyOnly) {
    UniqueFd root;
    if (!OpenRestoreRoot(options.directory, &root, &error)) {
      console.Error(error);
      return kExitError;
    }
    extractor.reset(new Extractor(std::move(root), options.force, options.keepModes));
    extractor->SetSkipExisting(options.skipOld);
  }

  console.StartProgress(options.verifyOnly ? "verifying" : "unpacking", input.size());
  uint64_t entries = 0, bytes = 0;
  {
    // The library's keys: those the pieces name, a few, and each derived
    // once, before any worker needs it.
    PieceKeys pieceKeys(header.encrypted() ? &key : nullptr);
    UnpackPool::Settings settings;
    settings.keyRing = pieceKeys.ring();
    settings.workers = options.jobs;
    settings.macKey = header.encrypted() ? macKey.data() : nullptr;
    settings.encrypted = header.encrypted();
    settings.extractor = extractor.get();
    settings.verbose = options.verbose;
    settings.selection = options.selection.Everything() ? nullptr : &options.selection;
    UnpackPool pool(settings, console);
    PieceKeyGate gate(pieceKeys, pool);
    scanner.ScanEntries(gate, settings.macKey, true);
    pool.Close();
    entries = pool.entriesDone();
    bytes = pool.bytesDone();
  }
  console.StopProgress();
  if (Interrupted()) return kExitInterrupted;
  if (extractor) extractor->Finish(console);
  ReportUnmatched(options.selection, console);
  // The archive's size is what the entries came from only when all were taken.
  const uint64_t archive = input.size() != 0 ? input.size() : input.offset();
  console.Summary(entries, bytes, options.selection.Everything() ? archive : 0);
  return console.ExitCode();
}

}  // namespace qcpack_cli
