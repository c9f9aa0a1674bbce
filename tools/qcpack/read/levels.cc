#include "tools/qcpack/read/levels.h"

#include <algorithm>

#include "tools/qcpack/base/text.h"
#include "tools/qcpack/read/record_reader.h"

namespace qcpack_cli {

bool ReadTrailerOf(ArchiveInput& input, format::Trailer* out) {
  std::vector<unsigned char> tail;
  Frame f;
  return input.seekable() && input.size() >= format::kTrailerRecord &&
         input.ReadAt(input.size() - format::kTrailerRecord, format::kTrailerRecord, &tail) &&
         tail[0] == format::kTrailer && GoodFrame(tail.data(), tail.size(), &f) &&
         format::Trailer::Decode(f.body(), f.length, out);
}

std::string BaseDirectory(const std::string& given, const std::string& archive) {
  if (!given.empty()) return given;
  const size_t slash = archive.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : archive.substr(0, slash);
}

namespace {

// A hint is a file name alone: nothing above or beside the folder is looked at.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

int FindBases(StoredIndex& index, const std::string& directory, const Selection& selection, Console& console,
              std::vector<NeededBase>* out) {
  const std::vector<format::LevelBase>& bases = index.bases();
  std::vector<NeededBase> needed(bases.size());
  for (size_t b = 0; b < bases.size(); ++b) {
    needed[b].listed = bases[b];
    needed[b].ordinal = uint32_t(b);
  }
  std::unique_ptr<format::LevelReader> section = index.LevelSection();
  std::vector<format::LevelBase> table;
  const bool read = section->Bases(&table) && section->Stamps([](const format::Stamp&) {}) &&
                    section->Kept([&](const format::KeptItem& k) {
                      if (selection.Taken(k.item.entry.path)) needed[k.base].entries.push_back(k.baseEntry);
                    });
  if (!read) {
    console.Error("the level section of the index cannot be read back");
    return kExitError;
  }
  bool refused = false;
  out->clear();
  for (NeededBase& n : needed) {
    if (n.entries.empty()) continue;
    std::sort(n.entries.begin(), n.entries.end());
    const std::string count = std::to_string(n.entries.size()) + (n.entries.size() == 1 ? " entry" : " entries");
    if (!PlainName(n.listed.name)) {
      console.Error("the level names a base as " + Quoted(n.listed.name) + ", which is not a file name");
      refused = true;
      continue;
    }
    n.path = directory + "/" + n.listed.name;
    ArchiveInput input;
    std::string error;
    format::Trailer trailer;
    if (!input.Open(n.path, false, &error)) {
      console.Error("the base " + Quoted(n.listed.name) + " of this level (" + count + ") is missing: " + error);
      refused = true;
    } else if (!ReadTrailerOf(input, &trailer) || input.size() != n.listed.size ||
               !SameDigest(trailer.digest, n.listed.digest)) {
      console.Error(Quoted(n.path) + " is not the base " + Quoted(n.listed.name) +
                    " this level was made against (" + count + " are kept in it)");
      refused = true;
    } else {
      out->push_back(std::move(n));
    }
  }
  return refused ? kExitError : 0;
}

}  // namespace qcpack_cli
