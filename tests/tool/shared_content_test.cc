// What a verify makes of each verified reference once every group is
// read: counted when the file it names verified whole at its size; named
// as damage when that file is missing, damaged, partly verified or of
// another size; an error when, from a pipe, that file was not asked for;
// named as not packed whole, not counted, when that file's bytes are not
// those the reference's digest names (the file changed while packed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/qcpack/format/content_digest.h"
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
    const char* pieceBytes = "as packed";  // what its piece hashed; null: none
  };
  const Case cases[] = {
      {"its file verified whole", {"orig", 9000, 9000, true, {}}, 0, 1},
      {"its file missing or damaged", {"", 0, 0, true, {}}, kExitDamage, 0},
      {"its file verified in part", {"orig", 9000, 4096, true, {}}, kExitDamage, 0},
      {"its file of another size", {"orig", 8000, 8000, true, {}}, kExitDamage, 0},
      {"its file not asked for, from a pipe", {"orig", 9000, 9000, false, {}}, kExitError, 0},
      {"its file's bytes other than those it shares", {"orig", 9000, 9000, true, {}}, 0, 0, "changed"},
      {"its file's bytes not hashed", {"orig", 9000, 9000, true, {}}, 0, 0, nullptr},
  };
  const std::vector<unsigned char> packed(9000, 'a');
  Digest shared{};
  format::ContentHasher whole(packed.size());
  whole.Update(packed.data(), packed.size());
  ASSERT_TRUE(whole.Finish(&shared));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Console::Settings settings;
    settings.silent = true;
    Console console(settings);
    Restore restore;
    if (!c.held.path.empty()) {
      Restore::Held& held = restore.heldFiles[3] = c.held;
      if (c.pieceBytes != nullptr) {
        std::vector<unsigned char> bytes = packed;
        if (std::string(c.pieceBytes) == "changed") bytes[8999] = 'b';
        held.pieces[0] = format::ContentPieceDigest(bytes.data(), bytes.size());
      }
    }
    restore.references.push_back(Copy(7, 3, 9000));
    restore.references.back().sameDigest = shared;
    RestoreSharedContent(restore, console);
    EXPECT_EQ(console.ExitCode(), c.exit);
    EXPECT_EQ(restore.entriesDone.load(), c.done);
    const bool changed = c.held.taken && c.held.size == 9000 && c.held.verified == 9000 &&
                         (c.pieceBytes == nullptr || std::string(c.pieceBytes) == "changed");
    EXPECT_EQ(restore.notWhole.count("copy7"), changed ? 1u : 0u);
    if (changed) {
      EXPECT_EQ(restore.notWhole["copy7"].changedWith, "orig");
    }
  }
}

}  // namespace
}  // namespace qcpack_cli
