// The scan of a read: every record in order, each group handed to the
// pool; or, with the index, only the groups that hold what is asked for,
// each read where the index says it stands.
#ifndef QCPACK_TOOLS_READ_SCAN_H_
#define QCPACK_TOOLS_READ_SCAN_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/archive_input.h"
#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/read/record_reader.h"
#include "tools/qcpack/read/stored_index.h"
#include "tools/qcpack/restore/group_pool.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

struct ScanResult {
  bool trailerFound = false;
  format::Trailer trailer;
  // Where each data group was found, in the order it was: its record as
  // the index would list it, `bytes` 0 for one that broke off (and is
  // said to be damaged).
  ByteSpool places{kIndexInMemory};
  void AddPlace(const format::GroupBegin& begin, uint64_t offset, uint64_t bytes, const Digest& digest) {
    // Once the spool has failed, nothing more is kept: the end says so.
    if (begin.kind == format::kIndex || !places.failure().empty()) return;
    format::IndexGroup g;
    g.group = begin.group;
    g.offset = offset;
    g.bytes = bytes;
    g.kind = begin.kind;
    g.items = begin.items;
    g.digest = digest;
    format::AppendIndexGroup(places.tail(), g);
    places.Spill();  // a failure is said at the end
  }
};

// index: the index, when it was read before the groups.

void Scan(Reader& reader, ArchiveInput& in, GroupPool& pool, Console& console, ScanResult* out,
          StoredIndex* index = nullptr);

// What a read of names asks of the index, gathered as the index is opened
// (one walk of it): the groups that hold an entry taken, the files their
// hard links name, and the entries whose content they share.
struct IndexedWants {
  std::vector<bool> groups;  // by number: whether it holds an entry taken
  uint64_t count = 0;        // of the groups that do
  std::set<std::string> targets;
  std::set<uint64_t> contentTargets;  // the entries whose content references name
  void Walked(const format::IndexItem& i, const Restore& restore);
};

// Reads only the groups of the index that hold entries asked for (and the
// files their hard links name), each where the index says it stands.
// found: what the index's opening gathered (else the index is walked here).
void ScanIndexed(ArchiveInput& in, StoredIndex& index, Restore& restore, GroupPool& pool,
                 Console& console, ScanResult* out, std::vector<bool>* wanted,
                 const IndexedWants* found = nullptr);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_SCAN_H_
