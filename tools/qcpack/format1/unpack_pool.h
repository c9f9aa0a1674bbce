// Restores or verifies entries on worker threads, each with its own
// unpacker. The scanner hands entries over as it reads them; memory is
// bounded by the bytes waiting for a worker. Reports come out in entry
// order whatever thread finishes first.
#ifndef QCPACK_TOOLS_UNPACK_POOL_H_
#define QCPACK_TOOLS_UNPACK_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/qcpack/format1/archive_scanner.h"
#include "tools/qcpack/base/console.h"
#include "tools/qcpack/restore/extract.h"
#include "tools/qcpack/restore/placement_order.h"
#include "tools/qcpack/base/select.h"

class QCUnpackKeyRing;

namespace qcpack_cli {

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
  struct Task {
    size_t sequence = 0;
    Entry entry;
    std::deque<Message> messages;
    std::condition_variable arrived;  // a message for this task
  };
  struct Line {
    enum Kind { kList, kDamage, kProblem } kind;
    Problem problem;  // kProblem
    std::string text;
  };
  class Worker;

  void Push(Message&& message);
  std::shared_ptr<Task> NextTask();
  bool NextMessage(Task& task, Message* message);
  void Report(size_t sequence, std::vector<Line>&& lines);

  Settings settings_;
  Console& console_;
  std::mutex mutex_;
  std::condition_variable taskWaiting_;  // for idle workers
  std::condition_variable drained_;      // for the scanner, waiting for room
  std::deque<std::shared_ptr<Task>> waiting_;
  std::shared_ptr<Task> current_;
  size_t sequence_ = 0;
  size_t inFlight_ = 0;
  size_t budget_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> entriesDone_{0};
  std::atomic<uint64_t> bytesDone_{0};

  // Overlapping names are placed in entry order, whatever -j.
  PlacementOrder order_;

  std::mutex reportMutex_;
  size_t nextReport_ = 0;
  std::map<size_t, std::vector<Line>> pendingReports_;
};

}  // namespace qcpack_cli

#endif  // QCPACK_TOOLS_UNPACK_POOL_H_
