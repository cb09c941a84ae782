// Readers and writers hammer one ReadMostlyMutex: a writer is always alone,
// readers never see a half-done write, and waiting readers wake up.
#include "id_mapping/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tavrin::id_mapping {
namespace {

// Runs two writers and six readers against one ReadMostlyMutex and records what each sees while it
// holds the lock. The atomics count who is inside, while a and b are plain integers, so the lock
// alone guards them. Readers loop until stop is set, which happens after both writers are joined,
// so they contend with the writers throughout.
TEST(ReadMostlyMutex, WritersExcludeEveryoneReadersShare) {
  ReadMostlyMutex mu;
  std::atomic<int> readers_inside{0}, writers_inside{0};
  std::atomic<int> max_readers_inside{0};
  std::atomic<bool> violation{false};
  uint64_t a = 0, b = 0;  // written together under the exclusive lock
  std::atomic<bool> stop{false};

  auto writer = [&] {
    for (int i = 0; i < 20000; ++i) {
      std::unique_lock lock(mu);
      if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0)
        violation = true;
      ++a;
      ++b;
      writers_inside.fetch_sub(1);
    }
  };
  auto reader = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::shared_lock lock(mu);
      const int inside = readers_inside.fetch_add(1) + 1;
      int seen = max_readers_inside.load();
      // A failed exchange reloads seen, so the loop ends once the stored maximum is at least
      // inside.
      while (inside > seen &&
             !max_readers_inside.compare_exchange_weak(seen, inside)) {
      }
      if (writers_inside.load() != 0 || a != b) violation = true;
      readers_inside.fetch_sub(1);
    }
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) readers.emplace_back(reader);
  std::thread w1(writer), w2(writer);
  w1.join();
  w2.join();
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_FALSE(violation.load());
  // Two writers make 20000 increments each, so a lost update would leave less than 40000.
  EXPECT_EQ(a, 40000u);
  EXPECT_EQ(b, 40000u);
  EXPECT_GT(max_readers_inside.load(), 1);  // readers did share
}

TEST(ReadMostlyMutex, ReaderBlockedByAWriterWakesWhenItLeaves) {
  ReadMostlyMutex mu;
  std::unique_lock writer(mu);
  std::atomic<bool> got{false};
  std::thread reader([&] {
    std::shared_lock lock(mu);
    got = true;
  });
  // A slow start of the reader cannot fail the test, as got stays false either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  writer.unlock();
  reader.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace tavrin::id_mapping
