#include "plugins/key_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "qcpack/settings.h"

namespace qcpack {
namespace {

// Packing keys kept for this many key texts; the oldest goes first.
constexpr size_t kMaxPackingKeys = 16;
// Unpacking keys kept for this many (ring entry, salt, cost) triples.
constexpr size_t kMaxUnpackingKeys = 64;

std::atomic<uint64_t> gDerivations{0};

// scrypt's password is the SHA-256 of the key text: as an HMAC key, a text
// would be the same key as itself with zero bytes appended.
bool Derive(const QString& text, const unsigned char* salt, ScryptCost cost,
            unsigned char out[kKeySize]) {
  if (!ScryptCostAllowed(cost) || text.IsEmpty()) return false;
  unsigned char password[32];
  unsigned int passwordLength = 0;
  if (EVP_Digest(text.Text(), text.Length(), password, &passwordLength, EVP_sha256(), nullptr) != 1 ||
      passwordLength != sizeof password) {
    OPENSSL_cleanse(password, sizeof password);
    return false;
  }
  const uint64_t n = uint64_t(1) << cost.log2N;
  // What the derivation allocates: p blocks of 128 * r bytes and N + 2 of them.
  const uint64_t memory = 128ull * cost.r * (n + 2) + 128ull * cost.r * cost.p;
  gDerivations.fetch_add(1, std::memory_order_relaxed);
  const bool derived = EVP_PBE_scrypt(reinterpret_cast<const char*>(password), sizeof password, salt,
                                      kSaltSize, n, cost.r, cost.p, memory, out, kKeySize) == 1;
  OPENSSL_cleanse(password, sizeof password);
  return derived;
}

long ThisProcess() { return long(getpid()); }

// A packing key text is found again by a keyed digest of it, so the table
// holds no copy of the text itself.
struct PackingEntry {
  ~PackingEntry() { OPENSSL_cleanse(textTag, sizeof textTag); }
  unsigned char textTag[32] = {};
  ScryptCost cost{0, 0, 0};
  long processId = 0;
  std::mutex deriving;
  std::shared_ptr<PackingKey> key;  // set once derived
};

struct RingKey {
  uint64_t id;
  QString text;
};

struct RingSnapshot {
  uint64_t generation = 0;
  std::vector<std::shared_ptr<const RingKey>> keys;
};

struct UnpackingId {
  uint64_t keyId;
  unsigned char salt[kSaltSize];
  ScryptCost cost;

  bool operator<(const UnpackingId& o) const {
    if (keyId != o.keyId) return keyId < o.keyId;
    const int c = std::memcmp(salt, o.salt, kSaltSize);
    if (c != 0) return c < 0;
    return std::make_tuple(cost.log2N, cost.r, cost.p) <
           std::make_tuple(o.cost.log2N, o.cost.r, o.cost.p);
  }
};

struct UnpackingEntry {
  std::mutex deriving;
  std::shared_ptr<const DerivedKey> key;  // set once derived
};

class KeyStore {
 public:
  KeyStore() {
    if (RAND_bytes(tagSecret_, sizeof tagSecret_) != 1) std::memset(tagSecret_, 0, sizeof tagSecret_);
    ring_ = std::make_shared<RingSnapshot>();
  }

  std::atomic<uint32_t> packingCost{uint32_t(kDefaultScryptCost.log2N) |
                                    uint32_t(kDefaultScryptCost.r) << 8 |
                                    uint32_t(kDefaultScryptCost.p) << 16};

  std::shared_ptr<PackingKey> PackingKeyFor(const QString& text, ScryptCost cost);
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  void AddKey(const QString& text);
  void ClearKeys();
  std::shared_ptr<const DerivedKey> TryKeys(const unsigned char* salt, ScryptCost cost,
                                            KeyAttempt* attempt, uint64_t* generation);

 private:
  std::shared_ptr<const DerivedKey> UnpackingKey(const RingKey& ringKey,
                                                 const unsigned char* salt, ScryptCost cost);

  unsigned char tagSecret_[32];

  std::mutex packingMutex_;
  std::deque<std::shared_ptr<PackingEntry>> packing_;  // oldest first

  std::shared_mutex ringMutex_;
  std::shared_ptr<const RingSnapshot> ring_;
  std::atomic<uint64_t> generation_{0};
  uint64_t nextKeyId_ = 1;

  std::shared_mutex unpackingMutex_;
  std::map<UnpackingId, std::shared_ptr<UnpackingEntry>> unpacking_;
  std::deque<UnpackingId> unpackingOrder_;  // oldest first
};

KeyStore& Store() {
  static KeyStore* store = new KeyStore();  // lives to the process end
  return *store;
}

std::shared_ptr<PackingKey> KeyStore::PackingKeyFor(const QString& text, ScryptCost cost) {
  if (text.IsEmpty() || !ScryptCostAllowed(cost)) return nullptr;
  unsigned char tag[32];
  unsigned int tagLength = 0;
  if (HMAC(EVP_sha256(), tagSecret_, sizeof tagSecret_,
           reinterpret_cast<const unsigned char*>(text.Text()), text.Length(), tag,
           &tagLength) == nullptr ||
      tagLength != sizeof tag) {
    return nullptr;
  }
  const long process = ThisProcess();
  std::shared_ptr<PackingEntry> entry;
  {
    std::lock_guard<std::mutex> lock(packingMutex_);
    for (const auto& e : packing_) {
      if (e->processId == process && e->cost == cost &&
          CRYPTO_memcmp(e->textTag, tag, sizeof tag) == 0) {
        entry = e;
        break;
      }
    }
    if (entry == nullptr) {
      entry = std::make_shared<PackingEntry>();
      std::memcpy(entry->textTag, tag, sizeof tag);
      entry->cost = cost;
      entry->processId = process;
      packing_.push_back(entry);
      if (packing_.size() > kMaxPackingKeys) packing_.pop_front();
    }
  }
  OPENSSL_cleanse(tag, sizeof tag);
  // Packers of the same key text wait here for the one derivation.
  std::lock_guard<std::mutex> lock(entry->deriving);
  if (entry->key == nullptr) {
    auto key = std::make_shared<PackingKey>();
    key->cost = cost;
    key->processId = process;
    if (RAND_bytes(key->salt, kSaltSize) != 1) return nullptr;
    if (!Derive(text, key->salt, cost, key->key)) return nullptr;
    entry->key = std::move(key);
  }
  return entry->key;
}

void KeyStore::AddKey(const QString& text) {
  if (text.IsEmpty()) return;
  std::unique_lock<std::shared_mutex> lock(ringMutex_);
  for (const auto& k : ring_->keys) {
    if (k->text == text) return;
  }
  auto next = std::make_shared<RingSnapshot>();
  next->keys = ring_->keys;
  next->keys.push_back(std::make_shared<const RingKey>(RingKey{nextKeyId_++, text}));
  next->generation = generation_.load(std::memory_order_relaxed) + 1;
  ring_ = std::move(next);
  generation_.store(ring_->generation, std::memory_order_release);
}

void KeyStore::ClearKeys() {
  {
    std::unique_lock<std::shared_mutex> lock(ringMutex_);
    auto next = std::make_shared<RingSnapshot>();
    next->generation = generation_.load(std::memory_order_relaxed) + 1;
    ring_ = std::move(next);
    generation_.store(ring_->generation, std::memory_order_release);
  }
  // Keys derived from the texts go too; a cipher holding one drops it when
  // it sees the generation change.
  std::unique_lock<std::shared_mutex> lock(unpackingMutex_);
  unpacking_.clear();
  unpackingOrder_.clear();
}

std::shared_ptr<const DerivedKey> KeyStore::UnpackingKey(const RingKey& ringKey,
                                                         const unsigned char* salt,
                                                         ScryptCost cost) {
  UnpackingId id;
  id.keyId = ringKey.id;
  std::memcpy(id.salt, salt, kSaltSize);
  id.cost = cost;
  std::shared_ptr<UnpackingEntry> entry;
  {
    std::shared_lock<std::shared_mutex> lock(unpackingMutex_);
    auto it = unpacking_.find(id);
    if (it != unpacking_.end()) entry = it->second;
  }
  if (entry == nullptr) {
    std::unique_lock<std::shared_mutex> lock(unpackingMutex_);
    auto inserted = unpacking_.emplace(id, nullptr);
    if (inserted.second) {
      inserted.first->second = std::make_shared<UnpackingEntry>();
      unpackingOrder_.push_back(id);
      if (unpackingOrder_.size() > kMaxUnpackingKeys) {
        unpacking_.erase(unpackingOrder_.front());
        unpackingOrder_.pop_front();
      }
    }
    entry = inserted.first->second;
  }
  std::lock_guard<std::mutex> lock(entry->deriving);
  if (entry->key == nullptr) {
    auto key = std::make_shared<DerivedKey>();
    std::memcpy(key->salt, salt, kSaltSize);
    key->cost = cost;
    if (!Derive(ringKey.text, salt, cost, key->key)) return nullptr;
    entry->key = std::move(key);
  }
  return entry->key;
}

std::shared_ptr<const DerivedKey> KeyStore::TryKeys(const unsigned char* salt, ScryptCost cost,
                                                    KeyAttempt* attempt, uint64_t* generation) {
  std::shared_ptr<const RingSnapshot> ring;
  {
    std::shared_lock<std::shared_mutex> lock(ringMutex_);
    ring = ring_;
  }
  if (generation != nullptr) *generation = ring->generation;
  if (!ScryptCostAllowed(cost)) return nullptr;
  for (const auto& ringKey : ring->keys) {
    std::shared_ptr<const DerivedKey> key = UnpackingKey(*ringKey, salt, cost);
    if (key != nullptr && attempt->Try(key)) return key;
  }
  return nullptr;
}

}  // namespace

DerivedKey::~DerivedKey() {
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(salt, sizeof salt);
}

bool ScryptCostAllowed(ScryptCost c) {
  return c.log2N >= 1 && c.log2N <= kMaxScryptCost.log2N && c.r >= 1 && c.r <= kMaxScryptCost.r &&
         c.p >= 1 && c.p <= kMaxScryptCost.p;
}

std::shared_ptr<PackingKey> PackingKeyFor(const QString& keyText) {
  return Store().PackingKeyFor(keyText, PackingScryptCost());
}

uint64_t KeyRingGeneration() { return Store().Generation(); }

std::shared_ptr<const DerivedKey> TryUnpackingKeys(const unsigned char* salt, ScryptCost cost,
                                                   KeyAttempt* attempt, uint64_t* generation) {
  return Store().TryKeys(salt, cost, attempt, generation);
}

void SetPackingScryptCost(ScryptCost cost) {
  Store().packingCost.store(uint32_t(cost.log2N) | uint32_t(cost.r) << 8 | uint32_t(cost.p) << 16,
                            std::memory_order_release);
}

ScryptCost PackingScryptCost() {
  const uint32_t v = Store().packingCost.load(std::memory_order_acquire);
  return ScryptCost{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
}

uint64_t ScryptDerivationCount() { return gDerivations.load(std::memory_order_relaxed); }

}  // namespace qcpack

void QCAddUnpackKey(const QString& keyText) { qcpack::Store().AddKey(keyText); }

void QCClearUnpackKeys() { qcpack::Store().ClearKeys(); }
