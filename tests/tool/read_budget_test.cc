// The budget of a read: a take past the limit waits, except the turn's
// and one into an empty budget; the queue of records waits only for
// itself. And the ordered pool under a budget far too small for what its
// jobs hold still gives every message to its job and every report in job
// order, with one worker or many, without a deadlock.
#include "tools/qcpack/restore/byte_budget.h"
#include "tools/qcpack/restore/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace qcpack_cli {
namespace {

// Whether f is still waiting a while after it starts.
bool StillWaiting(std::future<void>& f) {
  return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
}

TEST(ByteBudgetTest, OnlyATakeOutsideTheTurnIntoAFullBudgetWaits) {
  ByteBudget budget(100);
  // Unit 0 is the turn: past the limit, twice.
  ByteBudget::Hold a = budget.Take(0, 150);
  ByteBudget::Hold b = budget.Take(0, 50);
  EXPECT_EQ(budget.peak(), 200u);
  ByteBudget::Hold c;
  std::future<void> later = std::async(std::launch::async, [&] { c = budget.Take(1, 10); });
  EXPECT_TRUE(StillWaiting(later));
  b.Reset();
  EXPECT_TRUE(StillWaiting(later));  // 150 still held
  budget.Finish(0);                  // unit 1 is the turn now
  later.get();
  EXPECT_EQ(c.bytes(), 10u);

  // A unit larger than the whole budget runs when nothing else is held.
  a.Reset();
  c.Reset();
  ByteBudget::Hold d;
  std::future<void> large = std::async(std::launch::async, [&] { d = budget.Take(7, 1000); });
  large.get();
  EXPECT_EQ(d.bytes(), 1000u);
}

TEST(ByteBudgetTest, TheQueueWaitsOnlyForItselfAndTakesHalf) {
  ByteBudget budget(100);
  ByteBudget::Hold content = budget.Take(0, 90);  // the turn, past its half: the scan does not wait for it
  ByteBudget::Hold first = budget.Queue(40);
  ByteBudget::Hold second = budget.Queue(10);
  ByteBudget::Hold third;
  std::future<void> more = std::async(std::launch::async, [&] { third = budget.Queue(10); });
  EXPECT_TRUE(StillWaiting(more));
  first.Dequeued();  // a worker took it: held, not queued
  more.get();
  EXPECT_EQ(budget.peak(), 150u);

  // A take outside the turn counts the queue (20) and what is held (90
  // and the 40 taken).
  ByteBudget::Hold other;
  std::future<void> held = std::async(std::launch::async, [&] { other = budget.Take(1, 10); });
  EXPECT_TRUE(StillWaiting(held));
  content.Reset();
  held.get();
}

// The pool as a read drives it: a scan pushing records job after job, and
// workers that hold part of every message as content until the job ends,
// as a group holds what waits for its turn.
struct Report {
  size_t job = 0;
  std::vector<int> got;
};

void RunPool(unsigned workers, size_t limit, size_t jobs, uint32_t seed) {
  SCOPED_TRACE("workers " + std::to_string(workers) + ", limit " + std::to_string(limit) + ", seed " +
               std::to_string(seed));
  ByteBudget budget(limit);
  std::vector<Report> reports;
  using Pool = OrderedPool<size_t, int, Report>;
  Pool pool(Pool::Limits{0, 8, true, false, &budget}, [&](Report&& r) { reports.push_back(std::move(r)); });
  pool.Start(workers, [&]() -> Pool::Work {
    return [&](Pool::Task& task) {
      Report r;
      r.job = task.job;
      std::vector<ByteBudget::Hold> kept;
      int m = 0;
      while (pool.NextMessage(task, &m)) {
        r.got.push_back(m);
        kept.push_back(budget.Take(task.sequence, size_t(m % 97) * 3));
        if (m < 0) break;  // the job's last
      }
      return r;
    };
  });
  std::mt19937 random(seed);
  std::vector<int> sent(jobs);
  for (size_t j = 0; j < jobs; ++j) {
    pool.Begin(size_t(j), random() % 50, [](size_t, const size_t&) {});
    // Now and then a job far larger than the whole budget.
    const int messages = int(random() % (j % 7 == 3 ? 200 : 20));
    for (int k = 0; k < messages; ++k) pool.Push(int(k), random() % 400, false);
    pool.Push(-1, 0, true);
    sent[j] = messages;
  }
  pool.Close();
  ASSERT_EQ(reports.size(), jobs);
  for (size_t j = 0; j < jobs; ++j) {
    EXPECT_EQ(reports[j].job, j);
    ASSERT_EQ(reports[j].got.size(), size_t(sent[j]) + 1);
    for (int k = 0; k < sent[j]; ++k) EXPECT_EQ(reports[j].got[size_t(k)], k);
  }
}

TEST(OrderedPoolBudgetTest, ATinyBudgetStillGivesEverythingInOrder) {
  for (unsigned workers : {1u, 2u, 8u}) {
    for (size_t limit : {size_t(1), size_t(64), size_t(4096)}) RunPool(workers, limit, 60, 7 * workers + limit);
  }
}

}  // namespace
}  // namespace qcpack_cli
