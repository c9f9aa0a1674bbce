// The index held against the groups a read found: where each stands, what
// each holds, and every entry it lists restored or named; and the index
// read first, where the trailer says it stands.
#ifndef QCPACK_TOOLS_READ_INDEX_CHECK_H_
#define QCPACK_TOOLS_READ_INDEX_CHECK_H_

#include <string>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/io/archive_input.h"
#include "tools/qcpack/read/scan.h"
#include "tools/qcpack/read/stored_index.h"
#include "tools/qcpack/restore/group_pool.h"
#include "tools/qcpack/restore/restore_state.h"

namespace qcpack_cli {

// Checks the index against what the scan found; names every item the
// index holds that was neither restored nor named already. False when the
// index is not there or not intact.
// known: the index, when it was read before the groups; else the one the
// scan found is opened into `scanned` (when given) for the caller.
bool CheckIndex(GroupPool::Outcome& outcome, ScanResult& scan, const std::vector<unsigned char>& headerBody,
                const unsigned char* macKey, Restore& restore, Console& console, StoredIndex* known = nullptr,
                StoredIndex* scanned = nullptr);
// What a read of some groups can check: each came whole and as the index
// has it, and every entry asked for in them was restored or named.
void CheckIndexed(StoredIndex& index, ScanResult& scan, const std::vector<bool>& wanted, Restore& restore,
                  Console& console);
// The index alone: header, trailer and index group, read where they stand,
// the group's records a portion at a time.
// unkept: why the index's bytes had nowhere to be kept, when that stopped it.
// walked: as StoredIndex::Open has it.
bool ListFromIndex(ArchiveInput& input, const std::vector<unsigned char>& headerBody, Restore& restore,
                   StoredIndex* index, std::string* unkept, const StoredIndex::EachItem& walked = nullptr);

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_READ_INDEX_CHECK_H_
