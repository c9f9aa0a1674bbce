#include "tools/qcpack/format1/unpack_pool.h"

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

  std::vector<Line> Process(Pool::Task& task) {
    std::vector<Line> lines;
    // Later entries that overlap this one wait until it is done, placed or not.
    struct Turn {
      PlacementOrder& order;
      uint64_t unit;
      ~Turn() { order.Done(unit); }
    } turn{pool_.order_, task.sequence};
    Open(task.job);
    Hasher records(pool_.settings_.macKey, format1::kRecordsLabel);
    Hasher content(pool_.settings_.macKey, format1::kContentLabel);
    unpacker_.Begin(task.job.size, file_.get(), &content);
    format1::EntryEnd end;
    std::string damage = Receive(task, &records, &end);
    if (damage.empty()) damage = Check(task.job, &records, &content, end);
    unpacker_.Done(!damage.empty());
    if (!Interrupted()) Finish(task, damage, &lines);
    file_.reset();
    return lines;
  }

 private:
  // Where the entry goes, if anywhere, and what stops it going there.
  void Open(const Entry& e) {
    const Settings& s = pool_.settings_;
    // An entry not asked for is checked but not restored or named.
    taken_ = s.selection == nullptr || s.selection->Taken(e.path);
    extractor_ = taken_ ? s.extractor : nullptr;
    problem_ = Problem();
    if (const char* unsafe = UnsafeName(e.path)) {
      problem_.kind = Problem::kRefused;
      problem_.message = "refusing to restore " + Quoted(e.path) + ": " + unsafe;
    }
    if (!problem_ && extractor_ != nullptr && e.type == EntryType::kFile) {
      file_ = extractor_->CreateFile(e, &problem_);
    }
    // Without a place to put it, a restore has nothing to check either.
    feed_ = !problem_ || extractor_ == nullptr;
  }

  // Takes the entry's messages up to its end; what broke it, if anything.
  std::string Receive(Pool::Task& task, Hasher* records, format1::EntryEnd* end) {
    Message m;
    while (pool_.pool_.NextMessage(task, &m)) {
      if (m.kind == Message::kRecords) {
        records->Update(m.records.data(), m.records.size());
        if (feed_ && task.job.type == EntryType::kFile) unpacker_.Feed(m.records);
        continue;
      }
      // A break that names nothing counts as a stop.
      if (m.kind == Message::kBroken) return m.why.empty() ? "interrupted" : m.why;
      *end = m.end;
      return "";
    }
    return "interrupted";
  }

  // The entry came whole: what its end record and its bytes say of it.
  std::string Check(const Entry& e, Hasher* records, Hasher* content, const format1::EntryEnd& end) {
    if (unpacker_.marker() != 0) return MarkerText(unpacker_.marker());
    if (!SameDigest(records->Finish(), end.records)) {
      return pool_.settings_.encrypted ? "authentication failed: its records were altered, moved or cut"
                                       : "checksum mismatch in its records";
    }
    if (end.index != e.index || end.size != e.size) return "its end record does not match its entry record";
    if (!feed_) return "";
    if (unpacker_.overrun() || unpacker_.strayStream()) return "more data than recorded";
    if (unpacker_.restored() != e.size) {
      return "incomplete: " + std::to_string(unpacker_.restored()) + " of " + std::to_string(e.size) +
             " bytes restored";
    }
    if (!SameDigest(content->Finish(), end.content)) return "its content does not match its checksum";
    return "";
  }

  // Reports the entry, and places it in its turn when it is whole.
  void Finish(const Pool::Task& task, const std::string& damage, std::vector<Line>* lines) {
    const Entry& e = task.job;
    if (!unpacker_.writeError().empty() && damage.empty()) {
      problem_.kind = Problem::kFailed;
      problem_.message = unpacker_.writeError();
    }
    if (!damage.empty()) {
      lines->push_back({Line::kDamage, Problem(), "damaged entry " + Quoted(e.path) + ": " + damage});
      return;  // the file's temporary goes with it
    }
    if (problem_) {
      lines->push_back({Line::kProblem, problem_, ""});
      return;
    }
    if (extractor_ != nullptr) {
      if (!pool_.order_.Wait(task.sequence)) return;
      Problem placed = Place(e);
      if (placed) {
        lines->push_back({Line::kProblem, placed, ""});
        return;
      }
    }
    if (taken_) {
      ++pool_.entriesDone_;
      pool_.bytesDone_ += e.size;
    }
    if (pool_.settings_.verbose && taken_) lines->push_back({Line::kList, Problem(), ShowName(e.path)});
  }

  Problem Place(const Entry& e) {
    if (e.type == EntryType::kFile) return file_->Commit();
    if (e.type == EntryType::kDirectory) return extractor_->MakeDirectory(e);
    extractor_->AddSymlink(e);
    return Problem();
  }

  UnpackPool& pool_;
  EntryUnpacker unpacker_;
  // The entry at hand.
  bool taken_ = false;
  Extractor* extractor_ = nullptr;
  Problem problem_;
  std::unique_ptr<Extractor::File> file_;
  bool feed_ = false;
};

UnpackPool::UnpackPool(const Settings& settings, Console& console)
    : settings_(settings),
      console_(console),
      pool_(Pool::Limits{kBudgetPerWorker * settings.workers, SIZE_MAX, false, true},
            [this](std::vector<Line>&& lines) { Report(std::move(lines)); }) {
  pool_.Start(settings_.workers, [this]() -> Pool::Work {
    auto worker = std::make_shared<Worker>(*this);
    return [worker](Pool::Task& task) { return worker->Process(task); };
  });
}

UnpackPool::~UnpackPool() { Close(); }

void UnpackPool::Start(const Entry& entry) {
  Entry job = entry;
  pool_.Begin(std::move(job), 0, [this](size_t sequence, const Entry& e) {
    // The entry record names what the entry places, before any of its data.
    const bool places = e.type != EntryType::kSymlink && e.type != EntryType::kHardLink;
    order_.Publish(sequence, places ? std::vector<PlacementOrder::Claim>{{&e.path, e.type == EntryType::kDirectory,
                                                                           e.index}}
                                    : std::vector<PlacementOrder::Claim>{});
  });
}

void UnpackPool::Push(Message&& message) {
  const size_t size = message.records.size();
  const bool last = message.kind != Message::kRecords;
  pool_.Push(std::move(message), size, last);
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

void UnpackPool::Report(std::vector<Line>&& lines) {
  for (const Line& line : lines) {
    if (line.kind == Line::kList) {
      console_.List(line.text);
    } else if (line.kind == Line::kDamage) {
      console_.Damage(line.text);
    } else {
      line.problem.Report(console_);
    }
  }
}

void UnpackPool::Close() { pool_.Close(); }

}  // namespace qcpack_cli
