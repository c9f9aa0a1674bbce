// Keys of the built-in ciphers: derivation by scrypt, the packing keys of
// this process, and the unpacking key ring with the keys derived from it.
//
// A key is derived once per key text, salt and cost. Packing gives each key
// text one random salt per process, so every packer of the process using
// that text shares one key and one nonce counter. Unpacking derives a key
// per ring entry and per (salt, cost) it meets, and keeps the latest ones.
#ifndef QCPACK_PLUGINS_KEY_STORE_H_
#define QCPACK_PLUGINS_KEY_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qcpack/qstring.h"

namespace qcpack {

constexpr size_t kSaltSize = 16;
constexpr size_t kKeySize = 32;

// scrypt cost: N = 2^log2N, block size r, parallelism p.
struct ScryptCost {
  uint8_t log2N;
  uint8_t r;
  uint8_t p;
};
inline bool operator==(ScryptCost a, ScryptCost b) {
  return a.log2N == b.log2N && a.r == b.r && a.p == b.p;
}

// What packing uses unless lowered (tests do, to run fast).
constexpr ScryptCost kDefaultScryptCost{15, 8, 1};
// The most a piece may ask for: 128 * r * N bytes of memory, 256 MiB at
// most. A piece asking for more, or for a zero, is refused before any
// derivation.
constexpr ScryptCost kMaxScryptCost{18, 8, 1};
bool ScryptCostAllowed(ScryptCost cost);

// A key and the salt and cost it was derived with. Wiped when released.
struct DerivedKey {
  DerivedKey() = default;
  DerivedKey(const DerivedKey&) = delete;
  DerivedKey& operator=(const DerivedKey&) = delete;
  ~DerivedKey();

  unsigned char salt[kSaltSize] = {};
  ScryptCost cost{0, 0, 0};
  unsigned char key[kKeySize] = {};
};

// The key packing uses for one key text in this process.
struct PackingKey : DerivedKey {
  // The next nonce counter value; shared by every packer of the key.
  std::atomic<uint64_t> nextNonce{0};
  // The process the key belongs to: a forked child makes its own.
  long processId = 0;
};

// The packing key for keyText at the current packing cost, derived on first
// use. Null for an empty key text or when derivation fails.
std::shared_ptr<PackingKey> PackingKeyFor(const QString& keyText);

// Changes whenever the unpacking key ring changes.
uint64_t KeyRingGeneration();

// One attempt to open a piece with a key.
class KeyAttempt {
 public:
  virtual bool Try(const std::shared_ptr<const DerivedKey>& key) = 0;

 protected:
  ~KeyAttempt() = default;
};

// Tries the keys of the ring, derived for salt and cost, in the order they
// were added, until one attempt succeeds; returns that key (null when none
// did) and stores the generation of the ring it came from.
std::shared_ptr<const DerivedKey> TryUnpackingKeys(const unsigned char* salt, ScryptCost cost,
                                                   KeyAttempt* attempt, uint64_t* generation);

// Internal settings and counters, for tests.
void SetPackingScryptCost(ScryptCost cost);
ScryptCost PackingScryptCost();
// Derivations run so far in the process.
uint64_t ScryptDerivationCount();

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_KEY_STORE_H_
