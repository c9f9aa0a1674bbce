// Restores or verifies entries on worker threads, each with its own
// unpacker. The scanner hands entries over as it reads them; memory is
// bounded by the bytes waiting for a worker. Reports come out in entry
// order whatever thread finishes first.
#ifndef QCPACK_TOOLS_UNPACK_POOL_H_
#define QCPACK_TOOLS_UNPACK_POOL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/qcpack/format1/archive_scanner.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/restore/extract.h"
#include "tools/qcpack/restore/ordered_pool.h"
#include "tools/qcpack/restore/placement_order.h"
#include "tools/qcpack/base/select.h"

class QCUnpackKeyRing;

namespace qcpack_cli {

// REQUIRES: the settings' extractor, selection and key ring, and console,
// outlive the pool; one thread (the scanner) calls its consumer methods and
// Close. It owns its workers and what is queued for them.
class UnpackPool : public EntryConsumer {
 public:
  struct Settings {
    unsigned workers = 1;
    const unsigned char* macKey = nullptr;  // null without encryption
    bool encrypted = false;
    Extractor* extractor = nullptr;  // null: verify only
    bool verbose = false;
    const Selection* selection = nullptr;  // null: every entry
    // The keys of every worker's unpacker; null: the process-wide ring.
    const QCUnpackKeyRing* keyRing = nullptr;
  };
  UnpackPool(const Settings& settings, Console& console);
  ~UnpackPool() override;

  void Start(const Entry& entry) override;
  void Records(std::vector<unsigned char>&& records) override;
  void End(const format1::EntryEnd& end) override;
  void Broken(const std::string& why) override;
  // Waits for every entry to be done.
  void Close();
  // The entries asked for that were restored (or checked), and their bytes.
  uint64_t entriesDone() const { return entriesDone_; }
  uint64_t bytesDone() const { return bytesDone_; }

 private:
  struct Message {
    enum Kind { kRecords, kEnd, kBroken } kind;
    std::vector<unsigned char> records;
    format1::EntryEnd end;
    std::string why;
  };
  struct Line {
    enum Kind { kList, kDamage, kProblem } kind;
    Problem problem;  // kProblem
    std::string text;
  };
  class Worker;
  using Pool = OrderedPool<Entry, Message, std::vector<Line>>;

  void Push(Message&& message);
  void Report(std::vector<Line>&& lines);

  Settings settings_;
  Console& console_;
  std::atomic<uint64_t> entriesDone_{0};
  std::atomic<uint64_t> bytesDone_{0};

  // Overlapping names are placed in entry order, whatever -j.
  PlacementOrder order_;

  // Last: its workers use everything above.
  Pool pool_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_UNPACK_POOL_H_
