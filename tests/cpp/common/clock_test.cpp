/*
 * Checks a clock that moves only by explicit calls, and the system clock's wait on a condition
 * variable. The manual clock keeps two times apart: advance moves both, shift_wall only the wall
 * time. Both tests of wait_for call it with the condition variable's mutex held.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavrin {
namespace {
namespace clock_test {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(WallTime{100, 999'000'000});
  EXPECT_EQ(clock.monotonic(), 0ns);
  EXPECT_EQ(clock.wall_ms(), 100'999u);
  clock.advance(1500ms);
  EXPECT_EQ(clock.monotonic(), 1500ms);
  EXPECT_EQ(clock.wall(), (WallTime{102, 499'000'000}));
  clock.shift_wall(-103s);  // a clock set back before the epoch
  // 102.499 s less 103 s is -0.501 s, held as -1 s plus 499,000,000 ns, so the nanosecond part
  // stays non-negative.
  EXPECT_EQ(clock.wall(), (WallTime{-1, 499'000'000}));
  EXPECT_EQ(clock.wall_ms(), 0u);
  EXPECT_EQ(clock.monotonic(), 1500ms);
}

TEST(ManualClock, WaitReturnsWithoutTheTimeoutPassing) {
  ManualClock clock;
  Mutex mu;
  CondVar cv(&mu);
  const auto start = std::chrono::steady_clock::now();
  {
    MutexLock lock(&mu);
    clock.wait_for(cv, std::chrono::hours(1));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(clock.monotonic(), 0ns);
}

TEST(SystemClock, WaitEndsOnSignal) {
  const auto clock = Clock::system();
  Mutex mu;
  CondVar cv(&mu);
  bool done = false;
  std::thread signaller([&] {
    MutexLock lock(&mu);
    done = true;
    cv.signal_all();
  });
  {
    MutexLock lock(&mu);
    // If the signaller took the mutex first, done is already set and the loop never waits.
    const auto deadline = clock->monotonic() + 60s;
    while (!done && clock->monotonic() < deadline) clock->wait_for(cv, 60s);
    EXPECT_TRUE(done);
  }
  signaller.join();
}

}  // namespace clock_test
}  // namespace
}  // namespace tavrin
