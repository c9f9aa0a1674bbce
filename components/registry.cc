#include "components/registry.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qcpack {
namespace {

using Factory = void (*)();  // either factory type, stored erased

struct Table {
  std::vector<std::pair<uint16_t, Factory>> entries;  // sorted by number

  Factory Find(uint16_t algorithm) const {
    auto it = std::lower_bound(
        entries.begin(), entries.end(), algorithm,
        [](const std::pair<uint16_t, Factory>& e, uint16_t a) { return e.first < a; });
    return it != entries.end() && it->first == algorithm ? it->second : nullptr;
  }
};

class Registry {
 public:
  Factory Find(PlugInKind kind, uint16_t algorithm) {
    return Slot(kind).load(std::memory_order_acquire)->Find(algorithm);
  }

  int Add(PlugInKind kind, uint16_t algorithm, Factory factory) {
    if (algorithm == 0 || factory == nullptr) return 1;
    return Replace(kind, [&](Table& t) {
      if (t.Find(algorithm) != nullptr) return false;
      t.entries.emplace_back(algorithm, factory);
      std::sort(t.entries.begin(), t.entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      return true;
    });
  }

  int Remove(PlugInKind kind, uint16_t algorithm) {
    return Replace(kind, [&](Table& t) {
      auto it = std::find_if(t.entries.begin(), t.entries.end(),
                             [&](const auto& e) { return e.first == algorithm; });
      if (it == t.entries.end()) return false;
      t.entries.erase(it);
      return true;
    });
  }

 private:
  std::atomic<const Table*>& Slot(PlugInKind kind) {
    return kind == PlugInKind::kCoDec ? coDecs_ : enDecs_;
  }

  // Applies change to a copy of the table and publishes it. 0 when the
  // change was made.
  template <typename Change>
  int Replace(PlugInKind kind, Change change) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    auto copy = std::make_unique<Table>(*Slot(kind).load(std::memory_order_acquire));
    if (!change(*copy)) return 1;
    Slot(kind).store(copy.get(), std::memory_order_release);
    snapshots_.push_back(std::move(copy));
    return 0;
  }

  std::mutex writeMutex_;
  std::vector<std::unique_ptr<Table>> snapshots_ = Seeds();
  std::atomic<const Table*> coDecs_{snapshots_[0].get()};
  std::atomic<const Table*> enDecs_{snapshots_[1].get()};

  static std::vector<std::unique_ptr<Table>> Seeds() {
    std::vector<std::unique_ptr<Table>> seeds;
    seeds.push_back(SeedCoDecs());
    seeds.push_back(SeedEnDecs());
    return seeds;
  }

  template <typename Pair>
  static std::unique_ptr<Table> Seed(const Pair* pairs, size_t count) {
    auto t = std::make_unique<Table>();
    for (size_t i = 0; i < count; ++i) {
      t->entries.emplace_back(pairs[i].first, reinterpret_cast<Factory>(pairs[i].second));
    }
    std::sort(t->entries.begin(), t->entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return t;
  }
  static std::unique_ptr<Table> SeedCoDecs() {
    BuiltinPlugIns b = GetBuiltinPlugIns();
    return Seed(b.coDecs, b.coDecCount);
  }
  static std::unique_ptr<Table> SeedEnDecs() {
    BuiltinPlugIns b = GetBuiltinPlugIns();
    return Seed(b.enDecs, b.enDecCount);
  }
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives to the process end
  return *registry;
}

}  // namespace

QCCoDecFactory FindCoDecFactory(uint16_t algorithm) {
  return reinterpret_cast<QCCoDecFactory>(TheRegistry().Find(PlugInKind::kCoDec, algorithm));
}

QCEnDecFactory FindEnDecFactory(uint16_t algorithm) {
  return reinterpret_cast<QCEnDecFactory>(TheRegistry().Find(PlugInKind::kEnDec, algorithm));
}

}  // namespace qcpack

int QCRegisterCoDec(uint16_t algorithm, QCCoDecFactory factory) {
  return qcpack::TheRegistry().Add(qcpack::PlugInKind::kCoDec, algorithm,
                                   reinterpret_cast<qcpack::Factory>(factory));
}

int QCRegisterEnDec(uint16_t algorithm, QCEnDecFactory factory) {
  return qcpack::TheRegistry().Add(qcpack::PlugInKind::kEnDec, algorithm,
                                   reinterpret_cast<qcpack::Factory>(factory));
}

int QCUnregisterCoDec(uint16_t algorithm) {
  return qcpack::TheRegistry().Remove(qcpack::PlugInKind::kCoDec, algorithm);
}

int QCUnregisterEnDec(uint16_t algorithm) {
  return qcpack::TheRegistry().Remove(qcpack::PlugInKind::kEnDec, algorithm);
}
