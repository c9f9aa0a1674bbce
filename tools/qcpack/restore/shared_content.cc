#include "tools/qcpack/restore/shared_content.h"

#include <algorithm>
#include <string>

#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

void RestoreSharedContent(Restore& restore, Console& console) {
  std::vector<Entry>& refs = restore.references;
  std::sort(refs.begin(), refs.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  for (const Entry& e : refs) {
    const auto held = restore.heldFiles.find(e.sameAs);
    if (held == restore.heldFiles.end() || held->second.verified != held->second.size) {
      console.Damage("damaged entry " + Quoted(e.path) + ": the file whose content it shares" +
                     (held != restore.heldFiles.end() ? ", " + Quoted(held->second.path) + "," : std::string()) +
                     " is damaged or missing");
      if (restore.extractor != nullptr) restore.extractor->AddLost(e.path);
      continue;
    }
    const Restore::Held& from = held->second;
    if (from.size != e.size) {
      console.Damage("damaged entry " + Quoted(e.path) + ": it names " + Quoted(from.path) +
                     " as holding its content, which is not of its size");
      if (restore.extractor != nullptr) restore.extractor->AddLost(e.path);
      continue;
    }
    if (restore.toStdout) {
      console.Error("cannot write " + Quoted(e.path) + " out: its content is stored once, with " +
                    Quoted(from.path) + " (unpack it into a folder)");
      continue;
    }
    if (restore.extractor != nullptr) restore.extractor->AddCopy(e, from.path);
    ++restore.entriesDone;
    restore.bytesDone += e.size;
    if (restore.verbose) console.List(ShowName(e.path));
  }
}

}  // namespace qcpack_cli
