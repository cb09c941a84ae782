// The shared pool's chunked loop: every index visited once, chunks
// consecutive in their numbering, a single chunk on the calling thread; and
// its claimed batches.
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tavrin {
namespace {
namespace thread_pool_test {

TEST(ThreadPool, ChunksCoverTheRangeOnceAndInNumberOrder) {
  struct Case {
    size_t count;
    size_t grain;
  };
  for (const Case c : {Case{0, 10}, Case{1, 0}, Case{7, 100}, Case{100, 100},
                       Case{101, 100}, Case{100000, 1000},
                       Case{1000003, 4096}}) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.grain));
    const size_t chunks = chunk_count(c.count, c.grain);
    std::vector<std::pair<size_t, size_t>> bounds(chunks, {1, 0});
    std::vector<std::atomic<uint8_t>> seen(c.count);
    std::atomic<size_t> calls{0};
    parallel_chunks(c.count, c.grain, [&](size_t k, size_t lo, size_t hi) {
      ASSERT_LT(k, chunks);
      bounds[k] = {lo, hi};
      for (size_t i = lo; i < hi; ++i) seen[i].fetch_add(1);
      calls.fetch_add(1);
    });
    EXPECT_EQ(calls.load(), chunks);
    size_t next = 0;
    for (const auto& [lo, hi] : bounds) {
      EXPECT_EQ(lo, next);
      EXPECT_LT(lo, hi);
      next = hi;
    }
    EXPECT_EQ(next, c.count);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
}

TEST(ThreadPool, OneChunkRunsOnTheCallingThreadAndManyUseWorkers) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran;
  parallel_chunks(50, 100, [&](size_t, size_t, size_t) {
    ran = std::this_thread::get_id();
  });
  EXPECT_EQ(ran, caller);

  // parallel_for over an offset range visits exactly that range.
  std::atomic<uint64_t> sum{0};
  parallel_for(1000, 201000, 1000, [&](size_t lo, size_t hi) {
    uint64_t s = 0;
    for (size_t i = lo; i < hi; ++i) s += i;
    sum.fetch_add(s);
  });
  EXPECT_EQ(sum.load(), (1000ull + 200999ull) * 200000ull / 2);
  EXPECT_GE(pool_concurrency(), 1u);
}

// Claimed batches: every index once, batches cut at multiples of the batch
// size, task numbers below claim_task_count, and never two batches of one
// task at once (a task's scratch is its own).
TEST(ThreadPool, ClaimedBatchesCoverTheRangeOnceAndKeepTasksSerial) {
  struct Case {
    size_t count;
    size_t batch;
  };
  for (const Case c : {Case{0, 4}, Case{1, 0}, Case{5, 100}, Case{64, 64},
                       Case{1000, 1}, Case{100003, 64}}) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.batch));
    const size_t batch = c.batch == 0 ? 1 : c.batch;
    const size_t tasks = claim_task_count(c.count, c.batch);
    EXPECT_LE(tasks, pool_concurrency());
    EXPECT_LE(tasks, (c.count + batch - 1) / batch);
    EXPECT_EQ(tasks == 0, c.count == 0);
    std::vector<std::atomic<uint8_t>> seen(c.count);
    std::vector<std::atomic<uint8_t>> busy(tasks);
    std::atomic<int> bad{0};
    parallel_claims(c.count, c.batch, [&](size_t task, size_t lo, size_t hi) {
      if (task >= tasks || lo % batch != 0 ||
          hi != std::min(c.count, lo + batch) || busy[task].exchange(1) != 0) {
        ++bad;
        return;
      }
      for (size_t i = lo; i < hi; ++i) seen[i].fetch_add(1);
      busy[task].store(0);
    });
    EXPECT_EQ(bad.load(), 0);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
}

// A slow batch does not hold back the rest: while it runs, the other tasks
// take every other batch, so its task finds nothing left when it is done.
TEST(ThreadPool, ClaimedBatchesFlowAroundASlowOne) {
  if (pool_concurrency() < 2) GTEST_SKIP() << "one worker";
  const size_t count = 400;
  std::atomic<size_t> others_done{0};
  std::vector<std::atomic<size_t>> per_task(claim_task_count(count, 1));
  std::atomic<size_t> slow_task{SIZE_MAX};
  parallel_claims(count, 1, [&](size_t task, size_t lo, size_t) {
    ++per_task[task];
    if (lo != 0) {
      ++others_done;
      return;
    }
    slow_task = task;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (others_done.load() < count - 1 &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  EXPECT_EQ(others_done.load(), count - 1);
  ASSERT_NE(slow_task.load(), SIZE_MAX);
  EXPECT_EQ(per_task[slow_task.load()].load(), 1u);
}

// A thread waiting in an isolated loop never picks up another loop's chunk
// (here: an outer chunk, which would find the thread still marked waiting).
TEST(ThreadPool, IsolatedLoopRunsOnlyItsOwnChunksWhileWaiting) {
  static thread_local bool waiting = false;
  std::atomic<int> violations{0};
  std::atomic<size_t> inner{0};
  parallel_for(0, 256, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      if (waiting) ++violations;
      const bool was = waiting;
      waiting = true;
      parallel_for_isolated(0, 8, 1, [&](size_t a, size_t b) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inner += b - a;
      });
      waiting = was;
    }
  });
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(inner.load(), 256u * 8u);
}

}  // namespace thread_pool_test
}  // namespace
}  // namespace tavrin
