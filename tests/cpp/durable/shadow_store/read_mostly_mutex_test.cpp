// The store's reader-writer lock: readers never see a writer's change half
// made, writers exclude one another, and both sides make progress.
#include "durable/shadow_store/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tavrin::durable::shadow_store {
namespace {
namespace read_mostly_mutex_test {

TEST(ReadMostlyMutex, ReadersNeverSeeAHalfMadeChange) {
  ReadMostlyMutex mu;
  // Plain fields: a data race here is a lock bug (and ThreadSanitizer's).
  uint64_t a = 0, b = 0;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> torn{0}, reads{0};

  std::vector<std::thread> threads;
  for (int r = 0; r < 8; ++r) {
    threads.emplace_back([&] {
      uint64_t n = 0;
      while (!done.load(std::memory_order_relaxed)) {
        std::shared_lock lock(mu);
        if (a != b) ++torn;
        ++n;
      }
      reads += n;
    });
  }
  constexpr int kWritesPerWriter = 20000;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWritesPerWriter; ++i) {
        std::lock_guard lock(mu);
        ++a;
        ++b;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(a, 2u * kWritesPerWriter);
  EXPECT_EQ(b, a);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace read_mostly_mutex_test
}  // namespace
}  // namespace tavrin::durable::shadow_store
