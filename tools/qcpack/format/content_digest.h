// The digest a reference carries of the content it shares: each 4 MiB
// piece of the file (as its parts are cut) hashed alone, then the
// pieces' digests in order, so that a reader checks the pieces as they
// come, on whichever thread decodes each, and joins them at the end.
#ifndef QCPACK_TOOLS_FORMAT_CONTENT_DIGEST_H_
#define QCPACK_TOOLS_FORMAT_CONTENT_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "tools/qcpack/crypto/crypto.h"

namespace qcpack_cli {
namespace format {

constexpr const char* kContentPieceLabel = "qcpack shared content piece";
constexpr const char* kContentLabel = "qcpack shared content";

// The content's digest from its bytes in order, of a file of `size` bytes.
class ContentHasher {
 public:
  explicit ContentHasher(uint64_t size);
  void Update(const unsigned char* data, size_t n);
  // False when fewer or more than size bytes came.
  bool Finish(Digest* out);

 private:
  uint64_t size_;
  uint64_t done_ = 0;
  bool over_ = false;
  Hasher all_;
  std::unique_ptr<Hasher> piece_;
};

// A piece's digest, from its bytes (the file's, from a multiple of 4 MiB).
Digest ContentPieceDigest(const unsigned char* data, size_t n);
// The content's digest from its pieces' digests, by offset; false unless
// they are every piece of a file of `size` bytes.
bool JoinContentPieces(const std::map<uint64_t, Digest>& pieces, uint64_t size, Digest* out);

}  // namespace format
}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_FORMAT_CONTENT_DIGEST_H_
