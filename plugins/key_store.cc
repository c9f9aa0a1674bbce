#include "plugins/key_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "plugins/recipient_keys.h"

namespace qcpack {
namespace {

// Packing keys kept for this many key texts; the oldest goes first.
constexpr size_t kMaxPackingKeys = 16;
// Unpacking keys a ring keeps per key text, one per (salt, cost); the
// oldest goes first.
constexpr size_t kMaxKeysPerText = 16;

// Counts derivations started, so one that fails in scrypt or runs through the test hook counts
// too, while one refused for its cost or an empty text does not.
std::atomic<uint64_t> gDerivations{0};
std::atomic<ScryptHook> gScryptHook{nullptr};

// Raised in every forked child (pthread_atfork), so that a child knows the
// packing keys it inherited even where process ids repeat (pid namespaces).
std::atomic<uint64_t> gForkGeneration{0};
// Runs in the child of fork, after which keys stamped with the parent's count no longer match.
void InChild() { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Unique over all rings, so that a cipher moved to another ring never
// mistakes that ring's generation for the one it has seen.
std::atomic<uint64_t> gRingGenerations{0};
uint64_t NextGeneration() { return gRingGenerations.fetch_add(1, std::memory_order_relaxed) + 1; }

// The memory of the derivations running at once.
class DerivationGate {
 public:
  // Blocks until the memory fits the budget. At the default cost {15, 8, 1} one derivation takes
  // 1024 * 32771 = 33,557,504 bytes and the budget is 536,877,056, so 15 run together and a
  // sixteenth waits. The test for 0 lets a lone derivation in whatever its size, so that it cannot
  // wait forever.
  void Enter(uint64_t memory) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return inUse_ == 0 || inUse_ + memory <= kDerivationMemoryBudget; });
    inUse_ += memory;
    if (inUse_ > peak_) peak_ = inUse_;
  }
  void Leave(uint64_t memory) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inUse_ -= memory;
    }
    // Wakes every waiter, since they may ask for different amounts and the memory released can be
    // enough for several of them.
    cv_.notify_all();
  }
  uint64_t Peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t inUse_ = 0;
  uint64_t peak_ = 0;
};

DerivationGate& Gate() {
  static DerivationGate* gate = new DerivationGate();  // lives to the process end
  return *gate;
}

// scrypt's password is the SHA-256 of the key text: as an HMAC key, a text
// would be the same key as itself with zero bytes appended.
bool Derive(const QString& text, const unsigned char* salt, ScryptCost cost,
            unsigned char out[kKeySize]) {
  // Checked before the shift and the memory sum below, so the cost that reaches them is within
  // kMaxScryptCost. On this return out is left untouched.
  if (!ScryptCostAllowed(cost) || text.IsEmpty()) return false;
  unsigned char password[32];
  unsigned int passwordLength = 0;
  if (EVP_Digest(text.Text(), text.Length(), password, &passwordLength, EVP_sha256(), nullptr) != 1 ||
      passwordLength != sizeof password) {
    OPENSSL_cleanse(password, sizeof password);
    return false;
  }
  const uint64_t memory = ScryptMemory(cost);
  gDerivations.fetch_add(1, std::memory_order_relaxed);
  // Every path from here to Leave must give back the same amount, or later derivations would wait
  // for memory that nobody holds.
  Gate().Enter(memory);
  bool derived = false;
  if (ScryptHook hook = gScryptHook.load(std::memory_order_acquire)) {
    derived = hook(password, sizeof password, salt, cost, out);
  } else {
    // The amount reserved at the gate is also scrypt's own memory limit, and equals what scrypt
    // computes for these parameters; a smaller ScryptMemory would make the call fail.
    derived = EVP_PBE_scrypt(reinterpret_cast<const char*>(password), sizeof password, salt,
                             kSaltSize, uint64_t(1) << cost.log2N, cost.r, cost.p, memory, out,
                             kKeySize) == 1;
  }
  Gate().Leave(memory);
  OPENSSL_cleanse(password, sizeof password);
  // A caller that ignores the result is left with zero bytes and not with part of a key.
  if (!derived) OPENSSL_cleanse(out, kKeySize);
  return derived;
}

bool SameParameters(const unsigned char* salt, ScryptCost cost, const unsigned char* otherSalt,
                    ScryptCost otherCost) {
  return cost == otherCost && std::memcmp(salt, otherSalt, kSaltSize) == 0;
}

ScryptCost CostOf(const QCKeyParameters& p) { return ScryptCost{p.log2N, p.r, p.p}; }

// A packing key text is found again by a keyed digest of it, so the table
// holds no copy of the text itself.
struct PackingEntry {
  ~PackingEntry() { OPENSSL_cleanse(textTag, sizeof textTag); }
  unsigned char textTag[32] = {};
  ScryptCost cost{0, 0, 0};
  uint64_t forkGeneration = 0;
  long processId = 0;
  // Held during the derivation in place of the table's lock, so packers of other key texts go on
  // meanwhile.
  std::mutex deriving;
  std::shared_ptr<PackingKey> key;  // set once derived
};

class PackingStore {
 public:
  PackingStore() {
    if (RAND_bytes(tagSecret_, sizeof tagSecret_) != 1) std::memset(tagSecret_, 0, sizeof tagSecret_);
  }

  // The cost in one word, so a reader gets three values that belong together: log2N in bits 0 to
  // 7, r in 8 to 15, p in 16 to 23. The default {15, 8, 1} is 0x01080F.
  std::atomic<uint32_t> packingCost{uint32_t(kDefaultScryptCost.log2N) |
                                    uint32_t(kDefaultScryptCost.r) << 8 |
                                    uint32_t(kDefaultScryptCost.p) << 16};

  std::shared_ptr<PackingKey> KeyFor(const QString& text, ScryptCost cost);

 private:
  unsigned char tagSecret_[32];
  std::mutex mutex_;
  std::deque<std::shared_ptr<PackingEntry>> entries_;  // oldest first
};

void CountForks() {
  static const bool registered = pthread_atfork(nullptr, nullptr, &InChild) == 0;
  (void)registered;
}

PackingStore& Packing() {
  static PackingStore* store = [] {
    CountForks();
    return new PackingStore();  // lives to the process end
  }();
  return *store;
}

std::shared_ptr<PackingKey> PackingStore::KeyFor(const QString& text, ScryptCost cost) {
  if (text.IsEmpty() || !ScryptCostAllowed(cost)) return nullptr;
  unsigned char tag[32];
  unsigned int tagLength = 0;
  if (HMAC(EVP_sha256(), tagSecret_, sizeof tagSecret_,
           reinterpret_cast<const unsigned char*>(text.Text()), text.Length(), tag,
           &tagLength) == nullptr ||
      tagLength != sizeof tag) {
    return nullptr;
  }
  const uint64_t generation = gForkGeneration.load(std::memory_order_relaxed);
  const long process = long(getpid());
  std::shared_ptr<PackingEntry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      if (e->forkGeneration == generation && e->processId == process && e->cost == cost &&
          CRYPTO_memcmp(e->textTag, tag, sizeof tag) == 0) {
        entry = e;
        break;
      }
    }
    if (entry == nullptr) {
      entry = std::make_shared<PackingEntry>();
      std::memcpy(entry->textTag, tag, sizeof tag);
      entry->cost = cost;
      entry->forkGeneration = generation;
      entry->processId = process;
      entries_.push_back(entry);
      if (entries_.size() > kMaxPackingKeys) entries_.pop_front();
    }
  }
  OPENSSL_cleanse(tag, sizeof tag);
  // Packers of the same key text wait here for the one derivation.
  std::lock_guard<std::mutex> lock(entry->deriving);
  // A key whose sentinel was wiped is a parent's, whatever the process id
  // says (a child in a process-id namespace of its own may have its
  // parent's): its nonces are not this process's to go on with.
  if (entry->key == nullptr || !PackingKeyIsOurs(*entry->key)) {
    auto key = std::make_shared<PackingKey>();
    key->cost = cost;
    key->forkGeneration = generation;
    key->processId = process;
    if (RAND_bytes(key->salt, kSaltSize) != 1) return nullptr;
    if (!Derive(text, key->salt, cost, key->key)) return nullptr;
    entry->key = std::move(key);
  }
  return entry->key;
}

// One (salt, cost) of one key text of a ring: derived by the first cipher
// that needs it, the others wait for it.
struct KeySlot {
  unsigned char salt[kSaltSize] = {};
  ScryptCost cost{0, 0, 0};
  std::mutex deriving;
  std::shared_ptr<const DerivedKey> key;  // set once derived
};

// Shared by successive snapshots of a ring, so slots derived under one generation are still there
// after a key or pin is added. The lock covers the list alone; each slot guards its own key.
struct RingText {
  explicit RingText(const QString& t) : text(t) {}
  const QString text;
  std::mutex mutex;                          // guards slots
  std::deque<std::shared_ptr<KeySlot>> slots;  // oldest first
};

// A salt and cost for which derivation is allowed. Without pins every allowed cost may be derived;
// with at least one, pairs that match none are limited to keys already at hand.
struct Pin {
  unsigned char salt[kSaltSize];
  ScryptCost cost;
};

// What a ring holds at one generation; never changed once published.
struct RingContents {
  uint64_t generation = 0;
  std::vector<std::shared_ptr<RingText>> texts;
  std::vector<std::shared_ptr<const DerivedKey>> given;
  std::vector<Pin> pins;
  RingIdentities recipients;
};

}  // namespace

class KeyRing {
 public:
  // Publishes an empty snapshot, so contents_ is not null from here on and Change can copy it.
  KeyRing() { Clear(); }

  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  std::shared_ptr<const RingContents> Contents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contents_;
  }

  void AddKey(const QString& text) {
    if (text.IsEmpty()) return;
    Change([&](RingContents* next) {
      for (const auto& t : next->texts) {
        // Returning false drops the edited copy: adding a text twice keeps the generation, and
        // users of the ring need not look again.
        if (t->text == text) return false;
      }
      next->texts.push_back(std::make_shared<RingText>(text));
      return true;
    });
  }

  int PinParameters(const QCKeyParameters& p) {
    if (!ScryptCostAllowed(CostOf(p))) return 1;
    Change([&](RingContents* next) {
      Pin pin;
      std::memcpy(pin.salt, p.salt, kSaltSize);
      pin.cost = CostOf(p);
      next->pins.push_back(pin);
      return true;
    });
    return 0;
  }

  int AddDerivedKey(const QCKeyParameters& p, const unsigned char key[kKeySize]) {
    if (!ScryptCostAllowed(CostOf(p)) || key == nullptr) return 1;
    auto k = std::make_shared<DerivedKey>();
    std::memcpy(k->salt, p.salt, kSaltSize);
    k->cost = CostOf(p);
    std::memcpy(k->key, key, kKeySize);
    Change([&](RingContents* next) {
      next->given.push_back(k);
      return true;
    });
    return 0;
  }

  void AddIdentities(const std::vector<std::shared_ptr<const RecipientIdentity>>& identities) {
    Change([&](RingContents* next) {
      bool added = false;
      for (const auto& identity : identities) {
        bool known = false;
        for (const auto& held : next->recipients.identities) known |= held->publicKey == identity->publicKey;
        if (known) continue;
        next->recipients.identities.push_back(identity);
        added = true;
      }
      return added;
    });
  }

  // The texts and keys are wiped once no cipher is in the middle of using
  // them; a cipher holding a key drops it when it sees the generation change.
  void Clear() {
    auto next = std::make_shared<RingContents>();
    next->generation = NextGeneration();
    next->recipients.generation = next->generation;
    next->recipients.fileKeys = std::make_shared<FileKeyCache>();
    std::lock_guard<std::mutex> lock(mutex_);
    contents_ = std::move(next);
    generation_.store(contents_->generation, std::memory_order_release);
  }

 private:
  template <typename Edit>
  void Change(Edit edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<RingContents>(*contents_);
    if (!edit(next.get())) return;
    next->generation = NextGeneration();
    next->recipients.generation = next->generation;
    contents_ = std::move(next);
    generation_.store(contents_->generation, std::memory_order_release);
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const RingContents> contents_;
  std::atomic<uint64_t> generation_{0};
};

namespace {

// The rings of QCUnpackKeyRing objects by handle.
class RingRegistry {
 public:
  long Add(std::shared_ptr<KeyRing> ring) {
    std::lock_guard<std::mutex> lock(mutex_);
    const long handle = next_++;
    rings_.emplace(handle, std::move(ring));
    return handle;
  }
  std::shared_ptr<KeyRing> Find(long handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rings_.find(handle);
    return it == rings_.end() ? nullptr : it->second;
  }
  // Hands the ring to the caller, which can then clear it without holding the registry's lock.
  std::shared_ptr<KeyRing> Remove(long handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rings_.find(handle);
    if (it == rings_.end()) return nullptr;
    std::shared_ptr<KeyRing> ring = std::move(it->second);
    rings_.erase(it);
    return ring;
  }

 private:
  std::mutex mutex_;
  // Handles start at 1, which leaves 0 for an object whose ring could not be made: lookups of 0
  // find nothing.
  long next_ = 1;
  std::map<long, std::shared_ptr<KeyRing>> rings_;
};

RingRegistry& Registry() {
  static RingRegistry* registry = new RingRegistry();  // lives to the process end
  return *registry;
}

// The slot of text for salt and cost; made (and the oldest dropped) when
// create is set, else null when there is none.
std::shared_ptr<KeySlot> SlotFor(RingText& text, const unsigned char* salt, ScryptCost cost,
                                 bool create) {
  std::lock_guard<std::mutex> lock(text.mutex);
  for (const auto& s : text.slots) {
    if (SameParameters(s->salt, s->cost, salt, cost)) return s;
  }
  if (!create) return nullptr;
  auto slot = std::make_shared<KeySlot>();
  std::memcpy(slot->salt, salt, kSaltSize);
  slot->cost = cost;
  text.slots.push_back(slot);
  // A slot dropped here stays valid for a cipher that is still deriving into it, since that cipher
  // holds a shared_ptr.
  if (text.slots.size() > kMaxKeysPerText) text.slots.pop_front();
  return slot;
}

}  // namespace

DerivedKey::~DerivedKey() {
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(salt, sizeof salt);
}

// Each field must lie between 1 and its maximum; as the maximum is {18, 8, 1}, p can only be 1.
bool ScryptCostAllowed(ScryptCost c) {
  return c.log2N >= 1 && c.log2N <= kMaxScryptCost.log2N && c.r >= 1 && c.r <= kMaxScryptCost.r &&
         c.p >= 1 && c.p <= kMaxScryptCost.p;
}

std::shared_ptr<PackingKey> PackingKeyFor(const QString& keyText) {
  return Packing().KeyFor(keyText, PackingScryptCost());
}

bool PackingKeyIsOurs(const PackingKey& key) {
  if (key.forkGeneration != gForkGeneration.load(std::memory_order_relaxed)) return false;
  // Asked for every piece: the sentinel's load tells what the process id
  // would in a system call (a child made without the fork handlers too).
  if (key.sentinel.Available()) return key.sentinel.Intact();
  return key.processId == long(getpid());
}

std::shared_ptr<KeyRing> ProcessKeyRing() {
  static std::shared_ptr<KeyRing>* ring = new std::shared_ptr<KeyRing>(std::make_shared<KeyRing>());
  return *ring;
}

std::shared_ptr<KeyRing> FindKeyRing(long handle) { return Registry().Find(handle); }

uint64_t KeyRingGeneration(const KeyRing& ring) { return ring.Generation(); }

std::shared_ptr<const RingIdentities> IdentitiesOf(const KeyRing& ring) {
  std::shared_ptr<const RingContents> contents = ring.Contents();
  const RingIdentities* recipients = &contents->recipients;
  return std::shared_ptr<const RingIdentities>(std::move(contents), recipients);
}

void AddIdentities(KeyRing& ring,
                   const std::vector<std::shared_ptr<const RecipientIdentity>>& identities) {
  ring.AddIdentities(identities);
}

ProcessMark CurrentProcess(const ForkSentinel* sentinel) {
  CountForks();
  if (sentinel != nullptr && !sentinel->Available()) sentinel = nullptr;
  return ProcessMark{gForkGeneration.load(std::memory_order_relaxed), long(getpid()), sentinel};
}

bool IsCurrentProcess(const ProcessMark& mark) {
  if (mark.forkGeneration != gForkGeneration.load(std::memory_order_relaxed)) return false;
  if (mark.sentinel != nullptr) return mark.sentinel->Intact();
  return mark.processId == long(getpid());
}

std::shared_ptr<const DerivedKey> TryUnpackingKeys(KeyRing& ring, const unsigned char* salt,
                                                   ScryptCost cost, KeyAttempt* attempt,
                                                   uint32_t* derivationsLeft, uint64_t* generation,
                                                   bool* openedBefore) {
  const std::shared_ptr<const RingContents> contents = ring.Contents();
  if (generation != nullptr) *generation = contents->generation;
  bool unasked = false;
  if (openedBefore == nullptr) openedBefore = &unasked;
  *openedBefore = false;
  if (!ScryptCostAllowed(cost)) return nullptr;
  auto tryKey = [&](const std::shared_ptr<const DerivedKey>& key) {
    if (attempt->Try(key)) {
      key->opened.store(true, std::memory_order_relaxed);
      return true;
    }
    if (key->opened.load(std::memory_order_relaxed)) *openedBefore = true;
    return false;
  };
  for (const auto& key : contents->given) {
    if (SameParameters(key->salt, key->cost, salt, cost) && tryKey(key)) return key;
  }
  bool mayDerive = contents->pins.empty();
  for (const Pin& pin : contents->pins) {
    if (SameParameters(pin.salt, pin.cost, salt, cost)) mayDerive = true;
  }
  for (const auto& text : contents->texts) {
    const bool budget = mayDerive && *derivationsLeft > 0;
    std::shared_ptr<KeySlot> slot = SlotFor(*text, salt, cost, budget);
    if (slot == nullptr) continue;
    std::shared_ptr<const DerivedKey> key;
    {
      std::lock_guard<std::mutex> lock(slot->deriving);
      if (slot->key == nullptr && mayDerive && *derivationsLeft > 0) {
        --*derivationsLeft;
        auto made = std::make_shared<DerivedKey>();
        std::memcpy(made->salt, salt, kSaltSize);
        made->cost = cost;
        if (Derive(text->text, salt, cost, made->key)) slot->key = std::move(made);
      }
      key = slot->key;
    }
    if (key != nullptr && tryKey(key)) return key;
  }
  return nullptr;
}

void SetPackingScryptCost(ScryptCost cost) {
  // Same layout as the initial value of packingCost, and undone by PackingScryptCost. The cost is
  // not checked here; PackingKeyFor returns null while it is out of range.
  Packing().packingCost.store(uint32_t(cost.log2N) | uint32_t(cost.r) << 8 | uint32_t(cost.p) << 16,
                              std::memory_order_release);
}

ScryptCost PackingScryptCost() {
  const uint32_t v = Packing().packingCost.load(std::memory_order_acquire);
  return ScryptCost{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
}

uint64_t ScryptDerivationCount() { return gDerivations.load(std::memory_order_relaxed); }

void SetScryptHookForTesting(ScryptHook hook) { gScryptHook.store(hook, std::memory_order_release); }

uint64_t PeakDerivationMemory() { return Gate().Peak(); }

}  // namespace qcpack

void QCAddUnpackKey(const QString& keyText) { qcpack::ProcessKeyRing()->AddKey(keyText); }

void QCClearUnpackKeys() { qcpack::ProcessKeyRing()->Clear(); }

int QCPinUnpackKeyParameters(const QCKeyParameters& parameters) {
  return qcpack::ProcessKeyRing()->PinParameters(parameters);
}

int QCAddUnpackDerivedKey(const QCKeyParameters& parameters, const unsigned char key[32]) {
  return qcpack::ProcessKeyRing()->AddDerivedKey(parameters, key);
}

// Derives straight into the caller's buffer, without adding to a ring or looking in one; the
// result suits QCAddUnpackDerivedKey with the same parameters. Returns 0 on success, 1 for a null
// buffer, empty text, refused cost or failed derivation.
int QCDeriveUnpackKey(const QString& keyText, const QCKeyParameters& parameters,
                      unsigned char key[32]) {
  if (key == nullptr) return 1;
  return qcpack::Derive(keyText, parameters.salt, qcpack::CostOf(parameters), key) ? 0 : 1;
}

QCUnpackKeyRing::QCUnpackKeyRing() : handle_(0) {
  try {
    handle_ = qcpack::Registry().Add(std::make_shared<qcpack::KeyRing>());
  } catch (const std::bad_alloc&) {
    handle_ = 0;
  }
}

QCUnpackKeyRing::~QCUnpackKeyRing() {
  std::shared_ptr<qcpack::KeyRing> ring = qcpack::Registry().Remove(handle_);
  // Ciphers may still share the ring after it has left the registry; clearing it changes the
  // generation, so they can tell that its keys are gone.
  if (ring != nullptr) ring->Clear();
}

void QCUnpackKeyRing::AddKey(const QString& keyText) {
  if (auto ring = qcpack::FindKeyRing(handle_)) ring->AddKey(keyText);
}

int QCUnpackKeyRing::PinKeyParameters(const QCKeyParameters& parameters) {
  auto ring = qcpack::FindKeyRing(handle_);
  return ring != nullptr ? ring->PinParameters(parameters) : 1;
}

int QCUnpackKeyRing::AddDerivedKey(const QCKeyParameters& parameters, const unsigned char key[32]) {
  auto ring = qcpack::FindKeyRing(handle_);
  return ring != nullptr ? ring->AddDerivedKey(parameters, key) : 1;
}

void QCUnpackKeyRing::Clear() {
  if (auto ring = qcpack::FindKeyRing(handle_)) ring->Clear();
}
