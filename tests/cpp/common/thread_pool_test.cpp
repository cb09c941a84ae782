// The shared pool's chunked loop: every index visited once, chunks
// consecutive in their numbering, a single chunk on the calling thread.
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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
