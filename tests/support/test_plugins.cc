/*
 * Keeps a fixed pool of slots, each holding the configuration and counters that a scope object
 * shares with the plug-ins its factory makes. A scope claims a slot and registers the factory
 * function bound to it, and its destructor undoes both. The codec and cipher classes are thin
 * shells that forward their work to a common body, which copies the configuration and counts the
 * call under the slot's mutex, then works on its own buffers outside the lock.
 */
#include "support/test_plugins.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "components/registry.h"
#include "qcpack/stream.h"

namespace qctest {
namespace {

constexpr int kSlots = 4;

// The state a registration shares with the plug-ins it hands out. A
// plug-in remembers the registration it came from and neither counts nor
// reads the configuration of a later one in the same slot.
struct Slot {
  // Guards the other fields, which the scope and its plug-ins may use from different threads.
  std::mutex mutex;
  bool inUse = false;
  // 0 while the slot is free. Scopes draw numbers counting up from 1, so a plug-in that outlives
  // its scope no longer matches, even after the slot is taken again.
  uint64_t registration = 0;
  uint16_t algorithm = 0;
  TestPlugInConfig config;
  TestPlugInCounters counters;
};

// Static storage lets a plug-in keep its reference to a slot after the scope has ended. The first
// index is the kind, codec before cipher.
Slot gSlots[2][kSlots];

Slot& SlotOf(TestKind kind, int slot) { return gSlots[kind == TestKind::kCoDec ? 0 : 1][slot]; }

// The part common to the codec and the cipher.
class Body {
 public:
  Body(TestKind kind, int slot, uint64_t registration, uint16_t algorithm)
      : kind_(kind), slot_(SlotOf(kind, slot)), registration_(registration),
        algorithm_(algorithm) {}

  ~Body() {
    Count([](TestPlugInCounters& c) { ++c.destroyed; });
  }

  uint16_t Algorithm() const { return algorithm_; }
  int IsOpen() const { return mode_ != 0; }

  // A refused Open is counted too. The mode is cleared first, so refusing to reopen an open
  // plug-in leaves it closed, and Encode and Decode then fail.
  int Open(int mode, size_t keyLength) {
    TestPlugInConfig config = Config();
    Count([&](TestPlugInCounters& c) {
      ++c.opens;
      c.lastOpenMode = mode;
      c.lastKeyLength = keyLength;
    });
    mode_ = 0;
    capacity_ = config.capacity;
    if (kind_ == TestKind::kEnDec && mode == CODEC_MODE_UNPACK) ++capacity_;
    // At least one byte, so that a capacity of 0 still gives a non-null buffer unless the
    // configuration asks for null.
    input_.assign(std::max<uint32_t>(capacity_, 1), 0);
    // Room for the largest result of any transform of any input.
    output_.assign(2 * std::max<size_t>(capacity_, 65536) + 64 + config.shrinkBy, 0);
    const bool refused = config.failOpen ||
                         (config.refuseEmptyKey && mode == CODEC_MODE_PACK && keyLength == 0) ||
                         (mode != CODEC_MODE_PACK && mode != CODEC_MODE_UNPACK);
    if (refused) return 1;
    mode_ = mode;
    return 0;
  }

  int Close() {
    Count([](TestPlugInCounters& c) { ++c.closes; });
    mode_ = 0;
    return 0;
  }

  int GetInputBuffer(unsigned char** buffer, uint32_t* capacity) {
    TestPlugInConfig config = Config();
    Count([](TestPlugInCounters& c) { ++c.inputBufferCalls; });
    if (buffer != nullptr) *buffer = config.nullInputBuffer || input_.empty() ? nullptr : input_.data();
    if (capacity != nullptr) *capacity = capacity_;
    return 0;
  }

  int SetOption(int option, long value) {
    if (option != QC_OPTION_FINAL_PIECE) return 1;
    // Held until the next Encode records it and sets it back to -1; a later value before that
    // replaces it.
    pendingFinalPiece_ = value;
    return Config().knowsFinalPiece ? 0 : 1;
  }

  int ResetState() {
    Count([](TestPlugInCounters& c) { ++c.resetStates; });
    return 0;
  }

  // The call takes its number before its arguments are checked, so a call refused for a wrong mode
  // or null data still counts towards failEncode. The configured failure is decided last, when the
  // output is already filled in.
  int Encode(QC_CODEC_DATA* d) {
    TestPlugInConfig config = Config();
    uint32_t call = 0;
    Count([&](TestPlugInCounters& c) {
      call = ++c.encodes;
      c.encodeLengths.push_back(d->plainLength);
      c.encodeFinalPiece.push_back(pendingFinalPiece_);
      c.encodeResets.push_back(c.resetStates);
    });
    pendingFinalPiece_ = -1;
    d->packedData = nullptr;
    d->packedLength = 0;
    // PackBits writes 2 bytes for a run of two or more and k + 1 for k literals, so at most twice
    // the input; Scramble adds one byte. Widening to size_t before doubling avoids 32-bit
    // overflow.
    if (mode_ != CODEC_MODE_PACK || (d->plainData == nullptr && d->plainLength != 0) ||
        2 * size_t(d->plainLength) + 2 > output_.size()) {
      return 1;
    }
    const unsigned char* in = d->plainData;
    const size_t n = d->plainLength;
    size_t out = 0;
    switch (config.output) {
      case TestOutput::kTransform:
        out = kind_ == TestKind::kCoDec ? PackBits(in, n) : Scramble(in, n);
        break;
      case TestOutput::kSame:
        // The input pointer may be null when n is 0, and memcpy must not be given a null pointer
        // even for no bytes.
        if (n != 0) std::memcpy(output_.data(), in, n);
        out = n;
        break;
      case TestOutput::kShrinkBy:
        out = n > config.shrinkBy ? n - config.shrinkBy : 0;
        if (out != 0) std::memcpy(output_.data(), in, out);
        break;
      case TestOutput::kEmpty:
        out = 0;
        break;
      case TestOutput::kNullData:
        d->packedLength = uint32_t(n);
        // Returns early so that packedData stays null, as set above, while the length claims n
        // bytes.
        return config.failEncode.Fails(call) ? 1 : 0;
    }
    d->packedData = output_.data();
    d->packedLength = uint32_t(out);
    return config.failEncode.Fails(call) ? 1 : 0;
  }

  // Numbers its calls as Encode does. The room is checked within each case, because the packed
  // length alone does not bound the result: two PackBits bytes can give 128. When a case fails,
  // the plain pointer and length stay null and 0.
  int Decode(QC_CODEC_DATA* d) {
    TestPlugInConfig config = Config();
    uint32_t call = 0;
    Count([&](TestPlugInCounters& c) {
      call = ++c.decodes;
      c.decodeLengths.push_back(d->packedLength);
    });
    d->plainData = nullptr;
    d->plainLength = 0;
    if (mode_ != CODEC_MODE_UNPACK || (d->packedData == nullptr && d->packedLength != 0)) return 1;
    const unsigned char* in = d->packedData;
    const size_t n = d->packedLength;
    size_t out = 0;
    bool ok = true;
    switch (config.output) {
      case TestOutput::kTransform:
        ok = kind_ == TestKind::kCoDec ? UnpackBits(in, n, &out) : Unscramble(in, n, &out);
        break;
      case TestOutput::kSame:
      // Encode produced no bytes to undo here, so whatever input arrives is copied through.
      case TestOutput::kNullData:
        ok = n <= output_.size();
        if (ok && n != 0) std::memcpy(output_.data(), in, n);
        out = n;
        break;
      case TestOutput::kShrinkBy:
        ok = n + config.shrinkBy <= output_.size();
        if (ok) {
          if (n != 0) std::memcpy(output_.data(), in, n);
          std::memset(output_.data() + n, 0, config.shrinkBy);
          out = n + config.shrinkBy;
        }
        break;
      case TestOutput::kEmpty:
        out = 0;
        break;
    }
    if (!ok) return 1;
    d->plainData = output_.data();
    d->plainLength = uint32_t(out);
    return config.failDecode.Fails(call) ? 1 : 0;
  }

 private:
  // Returns a copy, so one call works with one configuration even if SetConfig runs meanwhile.
  // After the scope has ended a plug-in gets the defaults: the toy transform and no failures.
  TestPlugInConfig Config() const {
    std::lock_guard<std::mutex> lock(slot_.mutex);
    return slot_.registration == registration_ ? slot_.config : TestPlugInConfig();
  }

  // Runs f with the slot locked. It must not call Config or Count itself, since std::mutex is not
  // recursive.
  template <typename F>
  void Count(F f) const {
    std::lock_guard<std::mutex> lock(slot_.mutex);
    if (slot_.registration == registration_) f(slot_.counters);
  }

  // Turns "aaab" into 254 'a' 0 'b': a run of 3 has the header 257 - 3, and one literal has the
  // header 0. Runs stop at 128 bytes, whose header is 129, so the value 128 is not produced.
  size_t PackBits(const unsigned char* in, size_t n) {
    unsigned char* out = output_.data();
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
      size_t run = 1;
      while (i + run < n && run < 128 && in[i + run] == in[i]) ++run;
      if (run >= 2) {
        out[o++] = static_cast<unsigned char>(257 - run);
        out[o++] = in[i];
        i += run;
        continue;
      }
      // Literals end before the next pair of equal bytes or after 128 bytes. The run above was 1,
      // so the first byte starts no pair and at least one literal is taken; otherwise j - i - 1
      // would wrap and the loop would not advance.
      size_t j = i;
      while (j < n && j - i < 128 && !(j + 1 < n && in[j] == in[j + 1])) ++j;
      out[o++] = static_cast<unsigned char>(j - i - 1);
      std::memcpy(out + o, in + i, j - i);
      o += j - i;
      i = j;
    }
    return o;
  }

  // The limits are compared by subtraction, which cannot wrap because i stays within n and o
  // within room. Input that ends inside a group, or would overfill the buffer, fails without
  // setting the length.
  bool UnpackBits(const unsigned char* in, size_t n, size_t* length) {
    unsigned char* out = output_.data();
    const size_t room = output_.size();
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
      const unsigned h = in[i++];
      if (h < 128) {
        const size_t k = h + 1;
        if (k > n - i || k > room - o) return false;
        std::memcpy(out + o, in + i, k);
        i += k;
        o += k;
      } else if (h > 128) {
        const size_t k = 257 - h;
        if (i == n || k > room - o) return false;
        std::memset(out + o, in[i++], k);
        o += k;
      }
    }
    *length = o;
    return true;
  }

  // The single byte 0x01 becomes 0x5B followed by the check byte 0xA4. Empty input gives just
  // 0xA5.
  size_t Scramble(const unsigned char* in, size_t n) {
    unsigned char* out = output_.data();
    unsigned char check = 0xA5;
    for (size_t i = 0; i < n; ++i) {
      out[i] = in[i] ^ 0x5A;
      check ^= in[i];
    }
    out[n] = check;
    return n + 1;
  }

  // Even an empty piece carries its check byte, so no input at all is an error. The check is
  // computed over the restored bytes and compared with the last byte: 0x5B 0xA4 gives 0x01 and
  // passes.
  bool Unscramble(const unsigned char* in, size_t n, size_t* length) {
    if (n == 0 || n - 1 > output_.size()) return false;
    unsigned char* out = output_.data();
    unsigned char check = 0xA5;
    for (size_t i = 0; i + 1 < n; ++i) {
      out[i] = in[i] ^ 0x5A;
      check ^= out[i];
    }
    if (check != in[n - 1]) return false;
    *length = n - 1;
    return true;
  }

  const TestKind kind_;
  Slot& slot_;
  const uint64_t registration_;
  const uint16_t algorithm_;
  // 0 means closed, which requires both CODEC_MODE constants to be nonzero.
  int mode_ = 0;
  uint32_t capacity_ = 0;
  long pendingFinalPiece_ = -1;  // set since the last Encode; -1: not set
  std::vector<unsigned char> input_;
  std::vector<unsigned char> output_;
};

class TestCoDec final : public QCoDec {
 public:
  TestCoDec(int slot, uint64_t registration, uint16_t algorithm)
      : body_(TestKind::kCoDec, slot, registration, algorithm) {}
  const char* GetName() const override { return "test codec"; }
  uint16_t GetAlgorithm() const override { return body_.Algorithm(); }
  int IsOpen() const override { return body_.IsOpen(); }
  int Open(int mode) override { return body_.Open(mode, 0); }
  int Close() override { return body_.Close(); }
  // A null argument is refused before it reaches the body, so it is neither counted nor given a
  // call number.
  int Encode(QC_CODEC_DATA* d) override { return d != nullptr ? body_.Encode(d) : 1; }
  int Decode(QC_CODEC_DATA* d) override { return d != nullptr ? body_.Decode(d) : 1; }
  int GetInputBuffer(unsigned char** b, uint32_t* c) override { return body_.GetInputBuffer(b, c); }
  int SetOption(int option, long value) override { return body_.SetOption(option, value); }
  int ResetState() override { return body_.ResetState(); }

 private:
  Body body_;
};

class TestEnDec final : public QEnDec {
 public:
  TestEnDec(int slot, uint64_t registration, uint16_t algorithm)
      : body_(TestKind::kEnDec, slot, registration, algorithm) {}
  const char* GetName() const override { return "test cipher"; }
  uint16_t GetAlgorithm() const override { return body_.Algorithm(); }
  int IsOpen() const override { return body_.IsOpen(); }
  // Just the key's length is passed on. The transform does not depend on the key, so a piece
  // decodes under a different one as well.
  int Open(int mode, const QString& key) override {
    return body_.Open(mode, key.Length());
  }
  int Close() override { return body_.Close(); }
  int Encode(QC_CODEC_DATA* d) override { return d != nullptr ? body_.Encode(d) : 1; }
  int Decode(QC_CODEC_DATA* d) override { return d != nullptr ? body_.Decode(d) : 1; }
  int GetInputBuffer(unsigned char** b, uint32_t* c) override { return body_.GetInputBuffer(b, c); }
  int SetOption(int option, long value) override { return body_.SetOption(option, value); }
  int ResetState() override { return body_.ResetState(); }

 private:
  Body body_;
};

uint64_t gRegistrations = 0;  // guarded by gRegistrationMutex
// Serialises scopes as they start and end, so that finding, removing and registering a factory is
// one step among them. It is taken before a slot's mutex; keep that order to avoid deadlock.
std::mutex gRegistrationMutex;

// A factory is a plain function without arguments, so the slot has to be part of its type: there
// is one instance for each kind and slot. A call told to fail counts in factoryCalls but not in
// created.
template <TestKind kKind, int kSlot>
typename ScopedTestPlugIn<kKind>::PlugIn* MakeIn() {
  Slot& slot = SlotOf(kKind, kSlot);
  uint64_t registration;
  uint16_t algorithm;
  bool fail;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    ++slot.counters.factoryCalls;
    fail = slot.config.failAllocate;
    registration = slot.registration;
    algorithm = slot.algorithm;
    if (!fail) ++slot.counters.created;
  }
  if (fail) return nullptr;
  if constexpr (kKind == TestKind::kCoDec) {
    return new TestCoDec(kSlot, registration, algorithm);
  } else {
    return new TestEnDec(kSlot, registration, algorithm);
  }
}

template <TestKind kKind>
typename ScopedTestPlugIn<kKind>::Factory FactoryOf(int slot) {
  // Must list kSlots entries; if kSlots grew alone, the added ones would be null.
  static const typename ScopedTestPlugIn<kKind>::Factory kFactories[kSlots] = {
      &MakeIn<kKind, 0>, &MakeIn<kKind, 1>, &MakeIn<kKind, 2>, &MakeIn<kKind, 3>};
  return kFactories[slot];
}

// These overloads let the scope template reach the codec or cipher registry by factory type. In
// Unregister and Find the factory argument serves just to choose the overload.
int Register(QCCoDecFactory f, uint16_t a) { return QCRegisterCoDec(a, f); }
int Register(QCEnDecFactory f, uint16_t a) { return QCRegisterEnDec(a, f); }
int Unregister(QCCoDecFactory, uint16_t a) { return QCUnregisterCoDec(a); }
int Unregister(QCEnDecFactory, uint16_t a) { return QCUnregisterEnDec(a); }
QCCoDecFactory Find(QCCoDecFactory, uint16_t a) { return qcpack::FindCoDecFactory(a); }
QCEnDecFactory Find(QCEnDecFactory, uint16_t a) { return qcpack::FindEnDecFactory(a); }

}  // namespace

// Without a free slot, or for number 0, slot_ stays -1 and the other members do nothing or return
// defaults. The factory found under the number is removed before this one is registered. Scopes on
// the same number must end in reverse order, since each puts back what it found.
template <TestKind kKind>
ScopedTestPlugIn<kKind>::ScopedTestPlugIn(uint16_t algorithm, const TestPlugInConfig& config)
    : algorithm_(algorithm) {
  if (algorithm == 0) return;
  std::lock_guard<std::mutex> lock(gRegistrationMutex);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = SlotOf(kKind, i);
    std::lock_guard<std::mutex> slotLock(slot.mutex);
    if (slot.inUse) continue;
    slot.inUse = true;
    slot.registration = ++gRegistrations;
    slot.algorithm = algorithm;
    slot.config = config;
    slot.counters = TestPlugInCounters();
    slot_ = i;
    break;
  }
  if (slot_ < 0) return;
  const Factory factory = FactoryOf<kKind>(slot_);
  previous_ = Find(factory, algorithm);
  if (previous_ != nullptr) Unregister(factory, algorithm);
  registered_ = Register(factory, algorithm) == 0;
}

template <TestKind kKind>
ScopedTestPlugIn<kKind>::~ScopedTestPlugIn() {
  if (slot_ < 0) return;
  std::lock_guard<std::mutex> lock(gRegistrationMutex);
  const Factory factory = FactoryOf<kKind>(slot_);
  // The registry is restored before the slot is released, so the number no longer leads to this
  // factory once another scope can claim the slot.
  if (registered_) Unregister(factory, algorithm_);
  if (previous_ != nullptr) Register(previous_, algorithm_);
  Slot& slot = SlotOf(kKind, slot_);
  std::lock_guard<std::mutex> slotLock(slot.mutex);
  slot.inUse = false;
  slot.registration = 0;
  slot.config = TestPlugInConfig();
  slot.counters = TestPlugInCounters();
}

template <TestKind kKind>
void ScopedTestPlugIn<kKind>::SetConfig(const TestPlugInConfig& config) {
  if (slot_ < 0) return;
  Slot& slot = SlotOf(kKind, slot_);
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.config = config;
}

template <TestKind kKind>
TestPlugInConfig ScopedTestPlugIn<kKind>::Config() const {
  if (slot_ < 0) return TestPlugInConfig();
  Slot& slot = SlotOf(kKind, slot_);
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.config;
}

template <TestKind kKind>
TestPlugInCounters ScopedTestPlugIn<kKind>::Counters() const {
  if (slot_ < 0) return TestPlugInCounters();
  Slot& slot = SlotOf(kKind, slot_);
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.counters;
}

// Call numbers come from these counters, so this also restarts the numbering for failEncode and
// failDecode: Nth(2) then means the second call after the reset.
template <TestKind kKind>
void ScopedTestPlugIn<kKind>::ResetCounters() {
  if (slot_ < 0) return;
  Slot& slot = SlotOf(kKind, slot_);
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.counters = TestPlugInCounters();
}

// Goes through the same factory as the registry, so it is counted, and gives null under
// failAllocate.
template <TestKind kKind>
typename ScopedTestPlugIn<kKind>::PlugIn* ScopedTestPlugIn<kKind>::Make() const {
  return slot_ < 0 ? nullptr : FactoryOf<kKind>(slot_)();
}

// The member definitions are in this source file and the header declares these instances extern,
// so users could not link without them.
template class ScopedTestPlugIn<TestKind::kCoDec>;
template class ScopedTestPlugIn<TestKind::kEnDec>;

}  // namespace qctest
