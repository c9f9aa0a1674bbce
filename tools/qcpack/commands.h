// The commands and their options, as main hands them over.
#ifndef QCPACK_TOOLS_COMMANDS_H_
#define QCPACK_TOOLS_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "keys.h"

namespace qcpack_cli {

struct PackOptions {
  std::vector<std::string> paths;
  std::string output = "-";
  bool compress = false;
  int method = 1;  // QC_METHOD_ZSTD
  int level = 3;
  bool encrypt = false;
  uint16_t cipher = 1;  // AES-256-GCM
  KeySource key;
  unsigned jobs = 1;
  bool forceTty = false;
  bool verbose = false;
};

struct UnpackOptions {
  std::string archive = "-";
  std::string directory = ".";
  bool force = false;
  bool verifyOnly = false;  // verify: restore nothing
  KeySource key;
  unsigned jobs = 1;
  bool forceTty = false;
  bool verbose = false;
};

struct ListOptions {
  std::string archive = "-";
  bool verbose = false;
  bool forceTty = false;
};

int RunPack(const PackOptions& options, Console& console);
int RunUnpack(const UnpackOptions& options, Console& console);
int RunList(const ListOptions& options, Console& console);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_COMMANDS_H_
