// The digest a reference carries: the same whether a file's bytes come in
// one stream (as packing and a copy read them) or piece by piece, each
// hashed alone (as a verify decodes a large file's parts, in any order);
// pieces that do not make up the file are refused, never joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "tools/qcpack/format/content_digest.h"
#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace {

std::vector<unsigned char> Bytes(uint64_t size) {
  std::vector<unsigned char> v(static_cast<size_t>(size));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  return v;
}

std::map<uint64_t, Digest> Pieces(const std::vector<unsigned char>& bytes) {
  std::map<uint64_t, Digest> pieces;
  for (uint64_t at = 0; at < bytes.size(); at += format::kPartBytes) {
    const size_t n = size_t(std::min<uint64_t>(format::kPartBytes, bytes.size() - at));
    pieces[at] = format::ContentPieceDigest(bytes.data() + at, n);
  }
  return pieces;
}

TEST(ContentDigest, StreamedAndPieceByPieceAgree) {
  const uint64_t part = format::kPartBytes;
  for (uint64_t size : {uint64_t(1), uint64_t(16384), part - 1, part, part + 1, 2 * part + 12345}) {
    SCOPED_TRACE(size);
    const std::vector<unsigned char> bytes = Bytes(size);
    // Streamed in reads that straddle the pieces' ends.
    format::ContentHasher streamed(size);
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min<size_t>(bytes.size() - at, 1000003);
      streamed.Update(bytes.data() + at, n);
      at += n;
    }
    Digest a{}, b{};
    ASSERT_TRUE(streamed.Finish(&a));
    ASSERT_TRUE(format::JoinContentPieces(Pieces(bytes), size, &b));
    EXPECT_EQ(a, b);
    // One byte other anywhere gives another digest.
    std::vector<unsigned char> other = bytes;
    other[other.size() / 2] ^= 1;
    Digest c{};
    ASSERT_TRUE(format::JoinContentPieces(Pieces(other), size, &c));
    EXPECT_NE(a, c);
  }
}

TEST(ContentDigest, RefusesWhatIsNotTheWholeFile) {
  const uint64_t size = 2 * format::kPartBytes + 10;
  const std::map<uint64_t, Digest> whole = Pieces(Bytes(size));
  Digest d{};
  std::map<uint64_t, Digest> missing = whole;
  missing.erase(format::kPartBytes);
  EXPECT_FALSE(format::JoinContentPieces(missing, size, &d));
  std::map<uint64_t, Digest> last = whole;
  last.erase(2 * format::kPartBytes);
  EXPECT_FALSE(format::JoinContentPieces(last, size, &d));
  std::map<uint64_t, Digest> beyond = whole;
  beyond[3 * format::kPartBytes] = Digest{};
  EXPECT_FALSE(format::JoinContentPieces(beyond, size, &d));
  std::map<uint64_t, Digest> askew = whole;
  askew[5] = Digest{};
  EXPECT_FALSE(format::JoinContentPieces(askew, size, &d));
  EXPECT_FALSE(format::JoinContentPieces({}, size, &d));

  // Fewer or more bytes than the size said.
  const std::vector<unsigned char> bytes = Bytes(100);
  format::ContentHasher shorter(101);
  shorter.Update(bytes.data(), bytes.size());
  EXPECT_FALSE(shorter.Finish(&d));
  format::ContentHasher longer(99);
  longer.Update(bytes.data(), bytes.size());
  EXPECT_FALSE(longer.Finish(&d));
}

}  // namespace
}  // namespace qcpack_cli
