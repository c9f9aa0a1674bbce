#include "tools/qcpack/format1/piece_keys.h"

#include <algorithm>
#include <cstring>

#include <qcpack/qcpack.h>

#include "tools/qcpack/base/bytes.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/format1/format.h"

namespace qcpack_cli {

bool PieceKeys::Take(const unsigned char* piece, std::string* why) {
  // Pieces of other versions fail before any key is looked for.
  if (keyText_ == nullptr || (piece[0] != 1 && piece[0] != 2)) return true;
  std::array<unsigned char, 19> pair;
  std::memcpy(pair.data(), piece + 2, pair.size());
  if (std::find(taken_.begin(), taken_.end(), pair) != taken_.end()) return true;
  const uint8_t log2N = piece[2], r = piece[3], p = piece[4];
  if (!LibraryCostAcceptable(log2N, r, p)) {
    *why = "its pieces ask for a dearer key derivation than packing makes (scrypt log2 N " + std::to_string(log2N) +
           ", r " + std::to_string(r) + ", p " + std::to_string(p) + "); none was made";
    return false;
  }
  if (taken_.size() >= kMostPairs) {
    *why = "its pieces name more than " + std::to_string(kMostPairs) +
           " key derivations in the archive (packing names one); none was made for them";
    return false;
  }
  taken_.push_back(pair);
  QCKeyParameters params;
  std::memcpy(params.salt, piece + 5, sizeof params.salt);
  params.log2N = log2N;
  params.r = r;
  params.p = p;
  unsigned char key[32];
  // A derivation that fails leaves the pair without a key: its pieces fail.
  if (QCDeriveUnpackKey(QString(keyText_->chars(), keyText_->size()), params, key) == 0) {
    ring_.AddDerivedKey(params, key);
  }
  QCSecureWipe(key, sizeof key);
  return true;
}

void PieceKeyGate::Start(const Entry& entry) {
  refused_ = false;
  encrypted_ = false;
  have_ = 0;
  skip_ = 0;
  next_.Start(entry);
}

void PieceKeyGate::Records(std::vector<unsigned char>&& records) {
  if (refused_) return;
  const unsigned char* p = records.data();
  const unsigned char* end = p + records.size();
  std::string why;
  while (end - p >= ptrdiff_t(format1::kFrameOverhead)) {
    const uint8_t type = p[0];
    const uint32_t length = Load32(p + 1);
    const unsigned char* body = p + format1::kFrameHead;
    if (size_t(end - body) < size_t(length) + format1::kFrameTail) break;
    if (type == format1::kPackedHeader && length == format1::kPackedHeaderSize) {
      QC_STREAM header;
      header.ReadRecord(body);
      encrypted_ = (header.mediaAttributes & MEDIA_ENCRYPTED) != 0 && header.streamId != QC_STREAM_ID_CSUM;
      have_ = 0;
      skip_ = 0;
    } else if (type == format1::kPackedData && !TakeData(body, length, &why)) {
      refused_ = true;
      next_.Broken(why);
      return;
    }
    p = body + length + format1::kFrameTail;
  }
  next_.Records(std::move(records));
}

bool PieceKeyGate::TakeData(const unsigned char* data, size_t length, std::string* why) {
  while (length != 0 && encrypted_) {
    if (skip_ != 0) {
      const size_t k = size_t(std::min<uint64_t>(skip_, length));
      data += k;
      length -= k;
      skip_ -= k;
      continue;
    }
    const size_t want = have_ < 4 ? 4 : sizeof head_;
    const size_t k = std::min(want - have_, length);
    std::memcpy(head_ + have_, data, k);
    have_ += k;
    data += k;
    length -= k;
    if (have_ < want) continue;
    const uint32_t pieceLength = Load32(head_);
    if (have_ == 4) {
      // Too short to name a key: the library fails it as it stands.
      if (pieceLength < sizeof head_ - 4) {
        skip_ = pieceLength;
        have_ = 0;
      }
      continue;
    }
    if (!keys_.Take(head_ + 4, why)) return false;
    skip_ = pieceLength - (sizeof head_ - 4);
    have_ = 0;
  }
  return true;
}

void PieceKeyGate::End(const format1::EntryEnd& end) {
  if (!refused_) next_.End(end);
}

void PieceKeyGate::Broken(const std::string& why) {
  if (!refused_) next_.Broken(why);
}

}  // namespace qcpack_cli
