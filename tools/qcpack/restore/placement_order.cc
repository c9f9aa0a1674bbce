/*
 * Decides from hashes of names whether units may place things at the same time. Publish builds a
 * unit's sets and wakes the waiters; Wait and Ready both rest on ReadyLocked, which holds the unit
 * against those before it; Done empties the sets and wakes the waiters again. Different names that
 * share a hash can only add a wait, never lose one.
 */
#include "tools/qcpack/restore/placement_order.h"

#include <chrono>
#include <functional>
#include <string_view>

#include "tools/qcpack/base/signals.h"

namespace qcpack_cli {
namespace {

uint64_t HashOf(std::string_view name) { return std::hash<std::string_view>()(name); }

}  // namespace

void PlacementOrder::Publish(uint64_t unit, const std::vector<Claim>& claims, bool everything) {
  Unit u;
  u.everything = everything;
  for (const Claim& c : claims) {
    const std::string_view path(*c.path);
    const uint64_t h = HashOf(path);
    auto it = u.names.emplace(h, Mark{c.entry, c.directory}).first;
    if (it->second.entry != c.entry || it->second.directory != c.directory) {
      it->second = Mark{UINT64_MAX, false};  // two entries: meets whatever meets either
    }
    if (!c.directory) u.others.insert(h);
    Probe p{h, c.entry, c.directory, uint32_t(u.aboveOf.size()), 0};
    // Each directory above the name: a/b/c gives the hashes of a and a/b, and p.above ends at 2.
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const uint64_t a = HashOf(path.substr(0, slash));
      u.above.insert(a);
      u.aboveOf.push_back(a);
      ++p.above;
    }
    u.probes.push_back(p);
  }
  u.published = true;
  // The sets are built before the lock is taken, so hashing many names holds up no other unit.
  std::lock_guard<std::mutex> lock(mutex_);
  units_[unit] = std::move(u);
  changed_.notify_all();
}

bool PlacementOrder::Meets(const Unit& earlier, const Unit& later) {
  if (earlier.everything || later.everything) return true;
  for (const Probe& p : later.probes) {
    auto same = earlier.names.find(p.hash);
    // Different entries with one name meet even when both are directories; parts of one entry
    // carry the same number and do not.
    if (same != earlier.names.end() && (same->second.entry != p.entry || same->second.entry == UINT64_MAX)) {
      return true;
    }
    // Below something of the earlier unit that is not a directory, or
    // not a directory where the earlier unit has something below.
    for (uint32_t i = 0; i < p.above; ++i) {
      if (earlier.others.count(later.aboveOf[p.firstAbove + i]) != 0) return true;
    }
    if (!p.directory && earlier.above.count(p.hash) != 0) return true;
  }
  return false;
}

bool PlacementOrder::ReadyLocked(uint64_t unit) {
  Unit& me = units_[unit];
  for (uint64_t j = low_; j < unit; ++j) {
    // Names stay as published until Done, so a pair found clear is not compared again at the next
    // wakeup.
    if (me.cleared.count(j) != 0) continue;
    auto it = units_.find(j);
    if (it == units_.end() || !it->second.published) return false;  // not said yet what it places
    if (!it->second.done && Meets(it->second, me)) return false;
    me.cleared.insert(j);
  }
  return true;
}

bool PlacementOrder::Wait(uint64_t unit) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (Interrupted()) return false;
    if (ReadyLocked(unit)) return true;
    // The timeout lets an interrupt be noticed when no unit publishes or finishes.
    changed_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

bool PlacementOrder::Ready(uint64_t unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ReadyLocked(unit);
}

void PlacementOrder::Done(uint64_t unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  Unit& u = units_[unit];
  u.done = true;
  // A unit that is done meets nothing: its names are no longer needed.
  u.names.clear();
  u.others.clear();
  u.above.clear();
  u.probes.clear();
  u.aboveOf.clear();
  u.cleared.clear();
  // Units may finish out of order: with 0 and 2 done low_ stays at 1; once 1 is done, 1 and 2 are
  // erased and low_ becomes 3.
  while (true) {
    auto it = units_.find(low_);
    if (it == units_.end() || !it->second.done) break;
    units_.erase(it);
    ++low_;
  }
  changed_.notify_all();
}

}  // namespace qcpack_cli
