// Finds the files of a walk whose bytes are those of an earlier file, so
// that they are stored as references to it. Only files whose size another
// file already had are read (the first of that size too, once the second
// comes): a tree without copies costs a lookup a file.
#ifndef QCPACK_TOOLS_PACK_SAME_CONTENT_H_
#define QCPACK_TOOLS_PACK_SAME_CONTENT_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/qcpack/base/entry.h"
#include "tools/qcpack/crypto/crypto.h"

namespace qcpack_cli {

// Used by the walk's thread alone, entries in walk order; what it finds
// depends on the files' bytes alone, never on timing.
class SameContent {
 public:
  // Files below it are never references: a reference and its index item
  // take about as many bytes as a tiny file packs to, and reading every
  // small file of a common size twice costs more than it gives.
  static constexpr uint64_t kLeastShared = 512;

  // The entry number of an earlier file with the same bytes, or
  // Entry::kOwnContent; a file that is not a reference is remembered as
  // one that later files may name. Sparse files are neither (their maps
  // would have to match too).
  uint64_t Find(const Entry& e);
  // Files read to be compared, and their bytes.
  uint64_t filesRead() const { return filesRead_; }
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  struct Candidate {
    uint64_t index = 0;
    std::string source;  // until hashed
    bool hashed = false;
    bool readable = false;  // hashed, and every byte of its size read
    Digest digest{};
  };
  // The SHA-256 of the file's bytes; false when it cannot be read whole
  // at the size the walk found.
  bool Hash(const std::string& source, uint64_t size, Digest* out);
  bool Hashed(Candidate& c, uint64_t size);

  std::unordered_map<uint64_t, std::vector<Candidate>> bySize_;
  std::vector<unsigned char> buffer_;
  uint64_t filesRead_ = 0;
  uint64_t bytesRead_ = 0;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PACK_SAME_CONTENT_H_
