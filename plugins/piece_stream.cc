#include "plugins/piece_stream.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "qcpack/stream.h"

namespace qcpack {

void PieceStream::BeginPacking() {
  ready_ = RAND_bytes(id_, kStreamIdSize) == 1;
  next_ = 0;
  finalNext_ = false;
  ended_ = false;
}

void PieceStream::Sealed() {
  ++next_;
  ended_ = finalNext_;
  finalNext_ = false;
}

void PieceStream::BeginUnpacking() {
  std::memset(id_, 0, kStreamIdSize);
  next_ = 0;
  started_ = false;
  ended_ = false;
  lastFinal_ = -1;
}

bool PieceStream::Fits(const unsigned char* id, uint64_t index) const {
  if (!checkOrder_) return true;
  if (!started_) return index == 0;
  return !ended_ && index == next_ && CRYPTO_memcmp(id, id_, kStreamIdSize) == 0;
}

void PieceStream::Opened(const unsigned char* id, uint64_t index, bool final) {
  if (checkOrder_ && !started_) {
    std::memcpy(id_, id, kStreamIdSize);
    started_ = true;
  }
  next_ = index + 1;
  ended_ = final;
  lastFinal_ = final ? 1 : 0;
}

bool PieceStream::FinalOption(int mode, long* value) const {
  if (value == nullptr) return false;
  if (mode == CODEC_MODE_PACK) {
    *value = finalNext_ ? 1 : 0;
    return true;
  }
  if (mode != CODEC_MODE_UNPACK || lastFinal_ < 0) return false;
  *value = lastFinal_;
  return true;
}

void PieceStream::Close() {
  ready_ = false;
  started_ = false;
  lastFinal_ = -1;
}

}  // namespace qcpack
