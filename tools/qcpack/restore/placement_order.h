// Keeps what workers place on disk in archive order where it matters.
// Units (the groups of an archive, or its entries) are numbered 0, 1, 2,
// ... in archive order. Before placing anything, a unit says which names
// it places; it then waits for every earlier unit to have said so, and for
// each earlier unit whose names meet its own (the same name, or one below
// a name that is not a directory) to be done. Overlapping entries thus
// come out as restoring them one by one in archive order does, whatever
// thread gets there first, while units that share no name go at once.
#ifndef QCPACK_TOOLS_PLACEMENT_ORDER_H_
#define QCPACK_TOOLS_PLACEMENT_ORDER_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qcpack_cli {

class PlacementOrder {
 public:
  // A name a unit places: a directory, or anything else (a file, a node).
  // Claims of the same entry never meet (the parts of one large file).
  struct Claim {
    const std::string* path;  // REQUIRES: live during Publish
    bool directory;
    uint64_t entry;
  };

  // The unit's names. everything: it may place any name (it meets every
  // unit). REQUIRES: once per unit, units in any order.
  void Publish(uint64_t unit, const std::vector<Claim>& claims, bool everything = false);
  // Waits until every earlier unit has published and every earlier one
  // that meets this one is done. False when interrupted.
  // REQUIRES: Publish(unit) was called.
  bool Wait(uint64_t unit);
  // Whether Wait would return at once. REQUIRES: Publish(unit) was called.
  bool Ready(uint64_t unit);
  // Nothing more is placed for the unit. REQUIRES: once per unit, after
  // its Publish.
  void Done(uint64_t unit);

 private:
  struct Mark {
    uint64_t entry;
    bool directory;
  };
  struct Probe {
    uint64_t hash;
    uint64_t entry;
    bool directory;
    uint32_t firstAbove;  // into Unit::aboveOf
    uint32_t above;
  };
  struct Unit {
    bool published = false;
    bool done = false;
    bool everything = false;
    std::unordered_map<uint64_t, Mark> names;
    std::unordered_set<uint64_t> others;  // names that are not directories
    std::unordered_set<uint64_t> above;   // every directory a name lies below
    std::vector<Probe> probes;
    std::vector<uint64_t> aboveOf;        // the hashes of each probe's directories
    std::unordered_set<uint64_t> cleared;  // earlier units found not to meet it
  };
  static bool Meets(const Unit& earlier, const Unit& later);
  bool ReadyLocked(uint64_t unit);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Unit> units_;  // those not done, and done ones above low_
  uint64_t low_ = 0;                // every unit below it is done
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PLACEMENT_ORDER_H_
