// The commands as the command line gives them, and the one place that
// picks an archive's format: pack writes format 2, the one format written;
// unpack, verify and list read format 2 by its magic and anything else as
// format 1, whose reader says what is not an archive.
#ifndef QCPACK_TOOLS_RUN_H_
#define QCPACK_TOOLS_RUN_H_

#include <string>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/archive_key.h"
#include "tools/qcpack/io/archive_input.h"

namespace qcpack_cli {

// What main makes of the command line.
struct Settings {
  std::string command;  // pack, unpack, verify, list or mount
  PackOptions pack;
  UnpackOptions unpack;  // unpack and verify
  ListOptions list;
  MountOptions mount;
  bool quiet = false;
  int progress = -1;  // -1: when standard error is a terminal
  bool help = false;
};

// Runs settings.command with its options; the exit status.
int Run(const Settings& settings, Console& console);

// unpack or verify of an archive already open, of either format
// (options.archive is not looked at, options.key only for whether a key
// is given; openKey stands for the key).
int UnpackArchive(ArchiveInput& input, const UnpackOptions& options, const ArchiveKeyOpener& openKey,
                  Console& console);
// list of an archive already open, of either format (options.archive is
// not looked at; openKey stands for the key, as for UnpackArchive).
int ListArchive(ArchiveInput& input, const ListOptions& options, const ArchiveKeyOpener& openKey,
                Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_RUN_H_
