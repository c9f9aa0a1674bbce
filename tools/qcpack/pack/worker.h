// A packing worker: a reader thread stages its groups' items (GroupStager)
// and the worker's own thread packs each group as one library stream (a
// large file's part as a group of its own), handing the records to the
// writer in group order.
#ifndef QCPACK_TOOLS_PACK_WORKER_H_
#define QCPACK_TOOLS_PACK_WORKER_H_

#include <cstddef>
#include <vector>

#include "tools/qcpack/base/console.h"
#include "tools/qcpack/commands.h"
#include "tools/qcpack/crypto/crypto.h"
#include "tools/qcpack/crypto/secret.h"
#include "tools/qcpack/format/records.h"
#include "tools/qcpack/io/byte_spool.h"
#include "tools/qcpack/pack/group_records.h"
#include "tools/qcpack/pack/pipeline.h"

namespace qcpack_cli {

// What the workers of one pack share; none of it is theirs.
struct PackJob {
  const PackOptions& options;
  const unsigned char* macKey;  // null without encryption
  JobQueue& jobs;
  OrderedGroups& out;
  Console& console;
};

class Worker {
 public:
  // Plain bytes given to the packer at a time.
  static constexpr size_t kStage = 1u << 20;
  // One buffer being read into while the other is packed. With the zstd
  // context (about 6 MiB) and the records in flight, 15 workers stay
  // within 256 MiB.
  static constexpr size_t kStageBuffers = 2;

  // REQUIRES: job outlives the worker.
  explicit Worker(PackJob& job) : job_(job), pipe_(kStageBuffers, kStage + 1) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Sets up the packer; key: the key text, null without encryption (the
  // packer keeps its own copy). 0, or the packer's reason: 1 compression,
  // 2 encryption unavailable.
  // REQUIRES: called once, before Run or PackIndex.
  int Init(const SecretBytes* key);

  // Reads on one thread and packs on another, until the walk is done or
  // the work is aborted; a failure aborts the whole job.
  // REQUIRES: Init returned 0.
  void Run();

  // Packs the index (its head, the spooled items, its tail, then the
  // spools of `after` in order) into records handed to `sink` as they
  // fill; the packer is given whole stages, as for any group. False when
  // the items cannot be read back or the sink fails.
  // REQUIRES: Init returned 0, and Run is not running.
  bool PackIndex(const format::GroupBegin& begin, const std::vector<unsigned char>& head, ByteSpool& items,
                 const std::vector<unsigned char>& tail, const GroupRecords::Sink& sink, Digest* digest,
                 const std::vector<ByteSpool*>& after = {});

 private:
  void AbortAll();
  // Packs what the reader sends, group by group. False on a failure or
  // once the work was aborted.
  bool PackAll();
  bool EndGroup(const format::GroupBegin& begin, GroupRecords& records, StageMessage& m);

  PackJob& job_;
  GroupPacker packer_;
  StagePipe pipe_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_PACK_WORKER_H_
