#include "tools/qcpack/format/content_digest.h"

#include <algorithm>

#include "tools/qcpack/format/records.h"

namespace qcpack_cli {
namespace format {

ContentHasher::ContentHasher(uint64_t size) : size_(size), all_(nullptr, kContentLabel) {}

void ContentHasher::Update(const unsigned char* data, size_t n) {
  if (n > size_ - done_) {
    over_ = true;  // past the size: refused by Finish
    n = size_t(size_ - done_);
  }
  while (n > 0) {
    if (!piece_) piece_.reset(new Hasher(nullptr, kContentPieceLabel));
    const uint64_t pieceEnd = std::min(size_, (done_ / kPartBytes + 1) * kPartBytes);
    const size_t k = size_t(std::min<uint64_t>(n, pieceEnd - done_));
    piece_->Update(data, k);
    done_ += k;
    data += k;
    n -= k;
    if (done_ == pieceEnd) {
      const Digest d = piece_->Finish();
      piece_.reset();
      all_.Update(d.data(), d.size());
    }
  }
}

bool ContentHasher::Finish(Digest* out) {
  if (over_ || done_ != size_ || piece_) return false;
  *out = all_.Finish();
  return true;
}

Digest ContentPieceDigest(const unsigned char* data, size_t n) {
  Hasher h(nullptr, kContentPieceLabel);
  h.Update(data, n);
  return h.Finish();
}

bool JoinContentPieces(const std::map<uint64_t, Digest>& pieces, uint64_t size, Digest* out) {
  Hasher all(nullptr, kContentLabel);
  uint64_t at = 0;
  for (const auto& p : pieces) {
    if (p.first != at || at >= size) return false;
    all.Update(p.second.data(), p.second.size());
    at = std::min(size, at + kPartBytes);
  }
  if (at != size) return false;
  *out = all.Finish();
  return true;
}

}  // namespace format
}  // namespace qcpack_cli
