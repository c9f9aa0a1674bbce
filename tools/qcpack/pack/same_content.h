// Finds the files of a walk whose bytes are those of an earlier file, so
// that they are stored as references to it. Only files whose size another
// file already had are read (the first of that size too, once the second
// comes), and of those only the first bytes unless they match another's:
// a tree without copies costs a lookup a file, and a few reads.
#ifndef QCPACK_TOOLS_PACK_SAME_CONTENT_H_
#define QCPACK_TOOLS_PACK_SAME_CONTENT_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/crypto/crypto.h"

namespace qcpack_cli {

// Used by the walk's thread alone, entries in walk order; what it finds
// depends on the files' bytes alone, never on timing or on how many
// threads read them.
class SameContent {
 public:
  // Files below it are never references: a small copy packs to a few
  // bytes in the window of the file it copies (names in order bring most
  // copies together), while small files of one size are many and reading
  // each again costs more than a reference gives (on the trees of
  // docs/cli-performance.md, 16 KiB keeps all the gain of 512 bytes at a
  // quarter of the files read).
  static constexpr uint64_t kLeastShared = 16u << 10;
  // The bytes a file is first told apart by; only files whose first bytes
  // match another's are read whole.
  static constexpr uint64_t kFirstBytes = 4096;

  // threads: how many read and hash the files of a batch at once.
  explicit SameContent(unsigned threads) : threads_(threads == 0 ? 1 : threads) {}

  // Sets each entry's sameAs: the entry number of an earlier file (of this
  // batch or one before) with the same bytes, or Entry::kOwnContent. A
  // file that is not a reference is remembered as one that later files
  // may name. Sparse files are neither (their maps would have to match
  // too). REQUIRES: the batch in walk order, after every earlier batch.
  void Decide(const std::vector<Entry*>& batch);

 private:
  // A file met before, or of the batch.
  struct Known {
    uint64_t index = 0;
    uint64_t size = 0;
    std::string source;  // until read whole
    bool queued = false;   // a read of it is under way
    bool first = false;    // its first bytes are hashed
    bool whole = false;    // all its bytes are hashed
    bool readable = true;  // every read of it gave what its size says
    bool reference = false;
    Digest head{};  // of its first bytes
    Digest all{};   // of all its bytes
  };
  // The files of one size.
  struct Bucket {
    std::deque<Known> files;                       // in walk order
    // Those whose first bytes are hashed, by them; of each list, how many
    // are asked to be read whole already.
    struct Head {
      std::vector<Known*> files;
      size_t asked = 0;
    };
    std::map<Digest, Head> byHead;
    std::map<Digest, uint64_t> byAll;              // the earliest file of these bytes
  };
  // Hashes the first bytes, or all, of each file, on up to threads_ threads.
  void Read(const std::vector<Known*>& files, bool whole);
  static void Hash(Known* k, bool whole, std::vector<unsigned char>* buffer);

  const unsigned threads_;
  std::unordered_map<uint64_t, Bucket> bySize_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PACK_SAME_CONTENT_H_
