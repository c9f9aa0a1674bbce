// What a verify makes of each verified reference once every group is
// read: counted when the file it names verified whole at its size; named
// as damage when that file is missing, damaged, partly verified or of
// another size; an error when, from a pipe, that file was not asked for.
#include <gtest/gtest.h>

#include <string>

#include "tools/qcpack/restore/shared_content.h"

namespace qcpack_cli {
namespace {

Entry Copy(uint64_t index, uint64_t sameAs, uint64_t size) {
  Entry e;
  e.index = index;
  e.path = "copy" + std::to_string(index);
  e.size = size;
  e.sameAs = sameAs;
  return e;
}

TEST(SharedContent, HoldsEachReferenceToTheFileItNames) {
  struct Case {
    const char* what;
    Restore::Held held;  // of entry 3; path empty: none
    int exit;
    uint64_t done;
  };
  const Case cases[] = {
      {"its file verified whole", {"orig", 9000, 9000, true}, 0, 1},
      {"its file missing or damaged", {"", 0, 0, true}, kExitDamage, 0},
      {"its file verified in part", {"orig", 9000, 4096, true}, kExitDamage, 0},
      {"its file of another size", {"orig", 8000, 8000, true}, kExitDamage, 0},
      {"its file not asked for, from a pipe", {"orig", 9000, 9000, false}, kExitError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Console::Settings settings;
    settings.silent = true;
    Console console(settings);
    Restore restore;
    if (!c.held.path.empty()) restore.heldFiles[3] = c.held;
    restore.references.push_back(Copy(7, 3, 9000));
    RestoreSharedContent(restore, console);
    EXPECT_EQ(console.ExitCode(), c.exit);
    EXPECT_EQ(restore.entriesDone.load(), c.done);
  }
}

}  // namespace
}  // namespace qcpack_cli
