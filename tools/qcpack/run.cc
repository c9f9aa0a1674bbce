#include "tools/qcpack/run.h"

#include <cstring>

#include "tools/qcpack/format/records.h"
#include "tools/qcpack/format1/commands.h"
#include "tools/qcpack/mount/mount.h"
#include "tools/qcpack/pack/pack.h"
#include "tools/qcpack/read/list.h"
#include "tools/qcpack/restore/unpack.h"

namespace qcpack_cli {
namespace {

// Whether the input starts with the magic of format 2 (nothing consumed).
bool IsFormat2(ArchiveInput& input) {
  const size_t n = sizeof format::kMagic;
  return input.Fill(n) >= n && std::memcmp(input.data(), format::kMagic, n) == 0;
}

// The key opener of the command line: the key from its source.
ArchiveKeyOpener OpenerOf(const KeySource& source, Console& console) {
  return [&source, &console](const KeyHeader& header, SecretBytes* key, SecretBytes* macKey) {
    return OpenArchiveKey(header, source, console, key, macKey);
  };
}

int Unpack(const UnpackOptions& options, Console& console) {
  ArchiveInput input;
  std::string error;
  if (!input.Open(options.archive, options.forceTty, &error)) {
    console.Error(error);
    return kExitError;
  }
  // Names asked for may be found through the index: nothing read ahead yet.
  if (options.selection.HasNames()) input.SetReadAhead(4096);
  return UnpackArchive(input, options, OpenerOf(options.key, console), console);
}

int List(const ListOptions& options, Console& console) {
  ArchiveInput input;
  std::string error;
  if (!input.Open(options.archive, options.forceTty, &error)) {
    console.Error(error);
    return kExitError;
  }
  return ListArchive(input, options, OpenerOf(options.key, console), console);
}

}  // namespace

int UnpackArchive(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
                  Console& console) {
  if (IsFormat2(input)) return format::UnpackArchive(input, options, openKey, console);
  return format1::UnpackArchive(input, options, openKey, console);
}

int ListArchive(ArchiveInput& input, const ListOptions& options, const ArchiveKeyOpener& openKey,
                Console& console) {
  // The index of format 2 is read where it stands: no read-ahead from the start.
  input.SetReadAhead(4096);
  if (IsFormat2(input)) return format::ListArchive(input, options, openKey, console);
  return format1::ListArchive(input, options, console);
}

int Run(const Settings& settings, Console& console) {
  if (settings.command == "pack") return RunPack(settings.pack, console);
  if (settings.command == "list") return List(settings.list, console);
  if (settings.command == "mount") return RunMount(settings.mount, OpenerOf(settings.mount.key, console), console);
  return Unpack(settings.unpack, console);
}

}  // namespace qcpack_cli
