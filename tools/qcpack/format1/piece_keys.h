// The library's keys for the pieces of an archive of format 1, whose
// header does not record them. Each encrypted piece names the salt and
// cost of its key, and every packer of format 1 named one pair per
// archive (one salt per process and key text, at log2N 15, r 8, p 1).
// The gate reads the pairs an entry's pieces name before the workers see
// its records and derives the key of each new pair into a ring that holds
// no key text, so the library derives nothing itself: a piece naming a
// pair the gate did not take finds no key and fails.
#ifndef QCPACK_TOOLS_PIECE_KEYS_H_
#define QCPACK_TOOLS_PIECE_KEYS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <qcpack/settings.h>

#include "tools/qcpack/format1/archive_scanner.h"
#include "tools/qcpack/crypto/secret.h"

namespace qcpack_cli {

class PieceKeys {
 public:
  // The (salt, cost) pairs one archive may name: what packing wrote, and
  // a little headroom. A hostile archive thus costs at most this many
  // derivations, each at most kMostKdfWork.
  static constexpr size_t kMostPairs = 4;

  // keyText: the archive's key, alive as long as this; null for an archive
  // without encryption, whose ring stays empty.
  explicit PieceKeys(const SecretBytes* keyText) : keyText_(keyText) {}

  // For every worker's unpacker: the keys taken so far, and nothing else.
  const QCUnpackKeyRing* ring() const { return &ring_; }

  // The pair a piece names (its first 21 bytes: version, cipher, log2N, r,
  // p, salt): true when its key is in the ring, derived now or before (or
  // none is needed); false with why, deriving nothing, when it is dearer
  // than packing makes or one pair too many.
  bool Take(const unsigned char* piece, std::string* why);

 private:
  const SecretBytes* keyText_;
  QCUnpackKeyRing ring_;
  std::vector<std::array<unsigned char, 19>> taken_;  // log2N, r, p, salt
};

// Passes the scanner's entries on to the next consumer, taking the key of
// every pair their pieces name first. An entry whose pieces ask for a
// derivation refused is broken there, with the reason, and the rest of it
// is dropped.
class PieceKeyGate : public EntryConsumer {
 public:
  PieceKeyGate(PieceKeys& keys, EntryConsumer& next) : keys_(keys), next_(next) {}

  void Start(const Entry& entry) override;
  void Records(std::vector<unsigned char>&& records) override;
  void End(const format1::EntryEnd& end) override;
  void Broken(const std::string& why) override;

 private:
  // Reads the pieces in a packed data record's bytes.
  bool TakeData(const unsigned char* data, size_t length, std::string* why);

  PieceKeys& keys_;
  EntryConsumer& next_;
  bool refused_ = false;  // the entry under way was broken here
  // Where the current stream's bytes stand: each piece is its length (4)
  // and then its bytes, of which the first 21 name its key.
  bool encrypted_ = false;
  unsigned char head_[4 + 21] = {};
  size_t have_ = 0;    // bytes of head_ read
  uint64_t skip_ = 0;  // bytes of the piece after its head, still to come
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PIECE_KEYS_H_
