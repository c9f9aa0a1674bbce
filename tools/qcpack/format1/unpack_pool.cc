#include "tools/qcpack/format1/unpack_pool.h"

#include <chrono>

#include "tools/qcpack/format1/entry_unpacker.h"
#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"
#include "tools/qcpack/restore/record_replay.h"

namespace qcpack_cli {

namespace {
constexpr size_t kBudgetPerWorker = 16u << 20;
}

class UnpackPool::Worker {
 public:
  Worker(UnpackPool& pool) : pool_(pool) { unpacker_.UseKeys(pool.settings_.keyRing); }

  void Run() {
    while (std::shared_ptr<Task> task = pool_.NextTask()) {
      std::vector<Line> lines;
      Process(*task, &lines);
      pool_.Report(task->sequence, std::move(lines));
    }
  }

 private:
  void Process(Task& task, std::vector<Line>* lines) {
    const Entry& e = task.entry;
    const Settings& s = pool_.settings_;
    // Later entries that overlap this one wait until it is done, placed or not.
    struct Turn {
      PlacementOrder& order;
      uint64_t unit;
      ~Turn() { order.Done(unit); }
    } turn{pool_.order_, task.sequence};
    // An entry not asked for is checked but not restored or named.
    const bool taken = s.selection == nullptr || s.selection->Taken(e.path);
    Extractor* extractor = taken ? s.extractor : nullptr;
    Problem problem;
    if (const char* unsafe = UnsafeName(e.path)) {
      problem.kind = Problem::kRefused;
      problem.message = "refusing to restore " + Quoted(e.path) + ": " + unsafe;
    }
    std::unique_ptr<Extractor::File> file;
    if (!problem && extractor != nullptr && e.type == EntryType::kFile) {
      file = extractor->CreateFile(e, &problem);
    }
    // Without a place to put it, a restore has nothing to check either.
    const bool feed = !problem || extractor == nullptr;
    Hasher records(s.macKey, format1::kRecordsLabel);
    Hasher content(s.macKey, format1::kContentLabel);
    unpacker_.Begin(e.size, file.get(), &content);
    std::string damage;
    bool ended = false;
    format1::EntryEnd end;
    Message m;
    while (pool_.NextMessage(task, &m)) {
      if (m.kind == Message::kRecords) {
        records.Update(m.records.data(), m.records.size());
        if (feed && e.type == EntryType::kFile) unpacker_.Feed(m.records);
        continue;
      }
      if (m.kind == Message::kBroken) {
        damage = m.why;
      } else {
        ended = true;
        end = m.end;
      }
      break;
    }
    if (!ended && damage.empty()) damage = "interrupted";
    if (damage.empty() && unpacker_.marker() != 0) damage = MarkerText(unpacker_.marker());
    if (damage.empty() && !SameDigest(records.Finish(), end.records)) {
      damage = s.encrypted ? "authentication failed: its records were altered, moved or cut"
                           : "checksum mismatch in its records";
    }
    if (damage.empty() && (end.index != e.index || end.size != e.size)) {
      damage = "its end record does not match its entry record";
    }
    if (damage.empty() && feed && (unpacker_.overrun() || unpacker_.strayStream())) {
      damage = "more data than recorded";
    }
    if (damage.empty() && feed && unpacker_.restored() != e.size) {
      damage = "incomplete: " + std::to_string(unpacker_.restored()) + " of " + std::to_string(e.size) +
               " bytes restored";
    }
    if (damage.empty() && feed && !SameDigest(content.Finish(), end.content)) {
      damage = "its content does not match its checksum";
    }
    unpacker_.Done(!damage.empty());
    if (Interrupted()) return;
    if (!unpacker_.writeError().empty() && damage.empty()) {
      problem.kind = Problem::kFailed;
      problem.message = unpacker_.writeError();
    }
    if (!damage.empty()) {
      lines->push_back({Line::kDamage, Problem(), "damaged entry " + Quoted(e.path) + ": " + damage});
      return;  // the file's temporary goes with it
    }
    if (problem) {
      lines->push_back({Line::kProblem, problem, ""});
      return;
    }
    if (extractor != nullptr) {
      if (!pool_.order_.Wait(task.sequence)) return;
      if (e.type == EntryType::kFile) {
        problem = file->Commit();
      } else if (e.type == EntryType::kDirectory) {
        problem = extractor->MakeDirectory(e);
      } else {
        extractor->AddSymlink(e);
      }
      if (problem) {
        lines->push_back({Line::kProblem, problem, ""});
        return;
      }
    }
    if (taken) {
      ++pool_.entriesDone_;
      pool_.bytesDone_ += e.size;
    }
    if (s.verbose && taken) lines->push_back({Line::kList, Problem(), ShowName(e.path)});
  }

  UnpackPool& pool_;
  EntryUnpacker unpacker_;
};

UnpackPool::UnpackPool(const Settings& settings, Console& console)
    : settings_(settings), console_(console), budget_(kBudgetPerWorker * settings.workers) {
  const unsigned n = settings_.workers == 0 ? 1 : settings_.workers;
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      Worker w(*this);
      w.Run();
    });
  }
}

UnpackPool::~UnpackPool() { Close(); }

void UnpackPool::Start(const Entry& entry) {
  auto task = std::make_shared<Task>();
  task->entry = entry;
  std::lock_guard<std::mutex> lock(mutex_);
  task->sequence = sequence_++;
  // The entry record names what the entry places, before any of its data.
  const bool places = entry.type != EntryType::kSymlink && entry.type != EntryType::kHardLink;
  order_.Publish(task->sequence, places ? std::vector<PlacementOrder::Claim>{{&task->entry.path,
                                              entry.type == EntryType::kDirectory, entry.index}}
                                        : std::vector<PlacementOrder::Claim>{});
  current_ = task;
  waiting_.push_back(task);
  taskWaiting_.notify_one();
}

void UnpackPool::Push(Message&& message) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!current_) return;
  const size_t size = message.records.size();
  // The scanner waits while workers are behind; they never wait for it.
  while (inFlight_ != 0 && inFlight_ + size > budget_ && !Interrupted()) {
    drained_.wait_for(lock, std::chrono::milliseconds(200));
  }
  inFlight_ += size;
  const bool last = message.kind != Message::kRecords;
  current_->messages.push_back(std::move(message));
  current_->arrived.notify_one();
  if (last) current_.reset();
}

void UnpackPool::Records(std::vector<unsigned char>&& records) {
  Message m{Message::kRecords, std::move(records), {}, {}};
  Push(std::move(m));
}

void UnpackPool::End(const format1::EntryEnd& end) {
  Message m{Message::kEnd, {}, end, {}};
  Push(std::move(m));
}

void UnpackPool::Broken(const std::string& why) {
  Message m{Message::kBroken, {}, {}, why};
  Push(std::move(m));
}

std::shared_ptr<UnpackPool::Task> UnpackPool::NextTask() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!waiting_.empty()) {
      std::shared_ptr<Task> t = waiting_.front();
      waiting_.pop_front();
      return t;
    }
    if (closing_ || Interrupted()) return nullptr;
    taskWaiting_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

bool UnpackPool::NextMessage(Task& task, Message* message) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (Interrupted()) return false;
    if (!task.messages.empty()) {
      *message = std::move(task.messages.front());
      task.messages.pop_front();
      inFlight_ -= message->records.size();
      if (!message->records.empty()) drained_.notify_one();
      return true;
    }
    // The scanner stopped without ending the entry.
    if (closing_) return false;
    task.arrived.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void UnpackPool::Report(size_t sequence, std::vector<Line>&& lines) {
  std::lock_guard<std::mutex> lock(reportMutex_);
  pendingReports_[sequence] = std::move(lines);
  for (auto it = pendingReports_.find(nextReport_); it != pendingReports_.end();
       it = pendingReports_.find(nextReport_)) {
    for (const Line& line : it->second) {
      if (line.kind == Line::kList) {
        console_.List(line.text);
      } else if (line.kind == Line::kDamage) {
        console_.Damage(line.text);
      } else {
        line.problem.Report(console_);
      }
    }
    pendingReports_.erase(it);
    ++nextReport_;
  }
}

void UnpackPool::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    taskWaiting_.notify_all();
    if (current_) current_->arrived.notify_all();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace qcpack_cli
