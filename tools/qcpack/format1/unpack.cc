// qcpack unpack and qcpack verify of an archive of format 1: read the
// archive once, restore (or only check) every entry on worker threads,
// then make links and set the directories' modes and times.
#include "tools/qcpack/format1/commands.h"

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/select.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/format1/archive_scanner.h"
#include "tools/qcpack/format1/format.h"
#include "tools/qcpack/format1/piece_keys.h"
#include "tools/qcpack/format1/unpack_pool.h"
#include "tools/qcpack/restore/extract.h"
#include "tools/qcpack/restore/restore_root.h"

namespace qcpack_cli {
namespace format1 {

int UnpackArchive(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
                  Console& console) {
  input.SetReadAhead(size_t(1) << 20);
  if (options.toStdout) {
    console.Error("unpack -O needs an archive of format 2");
    return kExitError;
  }
  std::string error;
  ArchiveScanner scanner(input, console);
  ArchiveHeader header;
  if (int rc = scanner.ReadHeader(&header)) return rc;

  if (int rc = RefuseIdentities(header.encrypted(), options.identities.Given(), options.key,
                                options.allowUnencrypted, console)) {
    return rc;
  }
  SecretBytes key;
  SecretBytes macKey;
  if (header.encrypted()) {
    if (int rc = openKey(KeyHeaderOf(header), &key, &macKey)) return rc;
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

}  // namespace format1
}  // namespace qcpack_cli
