// Keys of the built-in ciphers: derivation by scrypt, the packing keys of
// this process, and the unpacking key rings with the keys derived from
// them and the identities of the recipient ciphers.
//
// A key is derived once per key text, salt and cost. Packing gives each key
// text one random salt per process, so every packer of the process using
// that text shares one key and one nonce counter. Unpacking derives a key
// per ring entry and per (salt, cost) it meets, within the bounds of the
// cipher asking, and each ring keeps the latest ones.
#ifndef QCPACK_PLUGINS_KEY_STORE_H_
#define QCPACK_PLUGINS_KEY_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/fork_sentinel.h"
#include "qcpack/qstring.h"
#include "qcpack/settings.h"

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
// What one derivation at this cost allocates: p blocks of 128 * r bytes
// and N + 2 of them.
constexpr uint64_t ScryptMemory(ScryptCost c) {
  return 128ull * c.r * ((uint64_t(1) << c.log2N) + 2) + 128ull * c.r * c.p;
}
// Derivations running at once in the process hold at most this much memory
// together: two at the highest cost (512 MiB and 6 KiB); a derivation that
// would go beyond waits for others to end.
constexpr uint64_t kDerivationMemoryBudget = 2 * ScryptMemory(kMaxScryptCost);

// A key (scrypt's output) and the salt and cost it was derived with. Wiped
// when released. The ciphers key their AEAD with it (version 1) or with a
// key made from it for their own number (version 2).
struct DerivedKey {
  DerivedKey() = default;
  DerivedKey(const DerivedKey&) = delete;
  DerivedKey& operator=(const DerivedKey&) = delete;
  ~DerivedKey();

  unsigned char salt[kSaltSize] = {};
  ScryptCost cost{0, 0, 0};
  unsigned char key[kKeySize] = {};
  // The key has opened a piece: it is the key of its salt and cost, and a
  // piece naming them that it does not open was changed, not made under
  // another key.
  mutable std::atomic<bool> opened{false};
};

// The key packing uses for one key text in this process.
struct PackingKey : DerivedKey {
  // The next nonce counter value; shared by every packer of the key.
  std::atomic<uint64_t> nextNonce{0};
  // The process the key belongs to: a forked child makes its own.
  uint64_t forkGeneration = 0;
  long processId = 0;
  // Emptied in every child: asked for each piece in place of the process id.
  ForkSentinel sentinel;
};

// The packing key for keyText at the current packing cost, derived on first
// use. Null for an empty key text or when derivation fails.
std::shared_ptr<PackingKey> PackingKeyFor(const QString& keyText);
// False in a forked child for a key its parent made: the child must not go
// on with the parent's nonce counter. Told by a count of forks that a
// fork handler raises in every child, and by the key's sentinel (by the
// process id where the system gives no sentinel).
bool PackingKeyIsOurs(const PackingKey& key);

// An unpacking key ring: the process-wide one or one of a host's
// QCUnpackKeyRing objects.
class KeyRing;

std::shared_ptr<KeyRing> ProcessKeyRing();
// The ring of a QCUnpackKeyRing handle; null when no such ring lives.
std::shared_ptr<KeyRing> FindKeyRing(long handle);
// Changes whenever the ring changes.
uint64_t KeyRingGeneration(const KeyRing& ring);

// What a ring holds for the recipient ciphers (plugins/recipient_keys.h)
// at one generation: its identities, in the order added, and the file keys
// unwrapped with them. The cache stays the same object from one generation
// to the next, until the ring is cleared.
struct RecipientIdentity;
class FileKeyCache;
struct RingIdentities {
  uint64_t generation = 0;
  std::vector<std::shared_ptr<const RecipientIdentity>> identities;
  std::shared_ptr<FileKeyCache> fileKeys;
};
std::shared_ptr<const RingIdentities> IdentitiesOf(const KeyRing& ring);
// Adds those identities whose public key the ring does not hold yet.
void AddIdentities(KeyRing& ring,
                   const std::vector<std::shared_ptr<const RecipientIdentity>>& identities);

// The process a packing secret was made in: a forked child, told by the
// fork count and the process id as for PackingKeyIsOurs, makes its own.
struct ProcessMark {
  uint64_t forkGeneration = 0;
  long processId = 0;
  // When given, armed in the process marked: asked in place of the id.
  const ForkSentinel* sentinel = nullptr;
};
ProcessMark CurrentProcess(const ForkSentinel* sentinel = nullptr);
bool IsCurrentProcess(const ProcessMark& mark);

// One attempt to open a piece with a key.
class KeyAttempt {
 public:
  virtual bool Try(const std::shared_ptr<const DerivedKey>& key) = 0;

 protected:
  ~KeyAttempt() = default;
};

// Tries the keys of ring for salt and cost until one attempt succeeds:
// first the keys handed in, then those of the key texts, in the order they
// were added, each derived when the ring does not hold it yet. A
// derivation is made only while *derivationsLeft is above 0, which each one
// lowers, and, once a pair is pinned, only for pinned pairs. Returns the key
// that succeeded (null when none did), marked as opened, and stores the
// generation of the ring it came from; when none did, *openedBefore (if
// given) tells whether one of the keys tried had opened a piece before.
std::shared_ptr<const DerivedKey> TryUnpackingKeys(KeyRing& ring, const unsigned char* salt,
                                                   ScryptCost cost, KeyAttempt* attempt,
                                                   uint32_t* derivationsLeft, uint64_t* generation,
                                                   bool* openedBefore = nullptr);

// Internal settings, counters and hooks, for tests.
void SetPackingScryptCost(ScryptCost cost);
ScryptCost PackingScryptCost();
// Derivations run so far in the process (packing, unpacking and
// QCDeriveUnpackKey alike).
uint64_t ScryptDerivationCount();
// Replaces scrypt (null: scrypt again), so that tests can count derivations
// at the highest cost without spending it. The hook gets the password (the
// SHA-256 of the key text) and must fill out.
using ScryptHook = bool (*)(const unsigned char* password, size_t passwordLength,
                            const unsigned char* salt, ScryptCost cost, unsigned char* out);
void SetScryptHookForTesting(ScryptHook hook);
// The most memory that derivations held at once so far.
uint64_t PeakDerivationMemory();

}  // namespace qcpack

#endif  // QCPACK_PLUGINS_KEY_STORE_H_
