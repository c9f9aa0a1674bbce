#include "tools/qcpack/restore/group_pool.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include "tools/qcpack/base/signals.h"
#include "tools/qcpack/base/text.h"

namespace qcpack_cli {

size_t GroupPool::BudgetFor(unsigned workers) {
  if (const char* set = std::getenv("QCPACK_READ_BUDGET")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(set, &end, 10);
    if (end != set && *end == '\0') return size_t(n);
  }
  return std::min(kBudgetMost, kBudgetPerWorker * (workers == 0 ? 1 : workers));
}

GroupPool::GroupPool(Restore& restore, unsigned workers, Console& console)
    : restore_(restore),
      console_(console),
      budget_(BudgetFor(workers)),
      pool_(Pool::Limits{0, kMostWaiting, true, false, &budget_},
            [this](Reported&& reported) { Report(std::move(reported)); }) {
  if (restore_.holdItems) outcome_.held = std::make_shared<ByteSpool>(kIndexInMemory);
  LimitFreedMemory();
  pool_.Start(workers, [this]() -> Pool::Work {
    auto reader = std::make_shared<GroupReader>(restore_, &budget_);
    return [this, reader](Pool::Task& task) { return Read(*reader, task, pool_); };
  });
}

void GroupPool::Begin(const format::GroupBegin& begin, std::shared_ptr<const ListedItems> listed) {
  size_t counted = 0;  // of the budget, for `listed`
  if (listed) {
    for (const ListedItem& i : *listed) counted += sizeof i + i.header.capacity();
  }
  pool_.Begin(Job{begin, std::move(listed)}, counted, [](size_t, const Job&) {});
}

void GroupPool::Push(Message&& m) {
  // What the records take, not what they hold: a batch of a tiny group
  // costs its allocation.
  const size_t size = m.records.capacity();
  const bool last = m.kind != Message::kRecords;
  pool_.Push(std::move(m), size, last);
}

GroupPool::Reported GroupPool::Read(GroupReader& reader, Pool::Task& task, Pool& pool) {
  const format::GroupBegin& begin = task.job.begin;
  reader.Begin(begin, task.sequence, task.job.listed.get());
  Message m;
  std::string broken;
  bool ended = false;
  format::GroupEnd end;
  while (pool.NextMessage(task, &m)) {
    if (m.kind == Message::kRecords) {
      reader.Feed(m.records);
      continue;
    }
    if (m.kind == Message::kBroken) {
      broken = m.why;
    } else {
      ended = true;
      end = m.end;
    }
    break;
  }
  if (!ended && broken.empty()) broken = kInterrupted;
  if (ended && end.group != begin.group) broken = "its end record belongs to another group";
  Result result;
  result.begin = begin;
  result.damage = reader.End(ended ? &end : nullptr, broken);
  result.ended = ended;
  result.end = end;
  // Items verified before any damage are placed, in the group's turn.
  reader.PlaceDeferred();
  reader.EndTurn();
  if (begin.kind == format::kIndex && result.damage.empty()) result.index = std::move(reader.index());
  result.unkept = !reader.unkept().empty();
  return {std::move(reader.lines()), std::move(result), std::move(reader.held()), std::move(reader.linesHold())};
}

void GroupPool::Report(Reported&& reported) {
  for (const Line& line : reported.lines) {
    if (line.kind == Line::kData) {
      WriteOut(line.text);
    } else if (line.kind == Line::kList) {
      console_.List(line.text);
    } else if (line.kind == Line::kDamage) {
      console_.Damage(line.text);
    } else {
      line.problem.Report(console_);
    }
  }
  Keep(std::move(reported.result), reported.held);
}

void GroupPool::Keep(Result&& r, const std::vector<HeldItem>& held) {
  Outcome& o = outcome_;
  if (r.begin.kind == format::kIndex) {
    o.unkept = o.unkept || r.unkept;
    if (r.damage.empty()) {
      o.indexFound = true;
      o.index = std::move(r);
    }
    return;
  }
  ++o.dataGroups;
  if (!r.damage.empty()) {
    if (o.damaged.size() < kMostNamedGroups) {
      o.damaged.push_back(r.begin.group);
    } else {
      ++o.moreDamaged;
    }
  }
  if (!o.held || !o.held->failure().empty()) return;  // a failure is said at the end
  std::vector<unsigned char>& out = o.held->tail();
  ByteWriter w(out);
  w.U64(r.begin.group);
  w.U32(static_cast<uint32_t>(held.size()));
  for (const HeldItem& h : held) {
    w.U64(h.at);
    w.Bytes(h.fingerprint.data(), h.fingerprint.size());
  }
  o.held->Spill();
}

void GroupPool::WriteOut(const std::string& data) {
  if (outFailed_) return;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR && !Interrupted()) continue;
    if (n <= 0) {
      console_.Error("cannot write to standard output: " + ErrnoText(errno));
      outFailed_ = true;
      return;
    }
    done += size_t(n);
  }
}

}  // namespace qcpack_cli
