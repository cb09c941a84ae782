// A body run beside its caller: on another thread, once, waited for by
// wait() and by the destructor.
#include "common/background_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin {
namespace {
namespace background_task_test {

TEST(BackgroundTask, RunsOnceBesideTheCallerAndIsWaitedFor) {
  std::atomic<bool> go{false};
  std::atomic<int> runs{0};
  std::thread::id ran;
  {
    BackgroundTask task([&] {
      while (!go.load()) std::this_thread::yield();
      ran = std::this_thread::get_id();
      runs.fetch_add(1);
    });
    // The caller goes on while the body waits for it.
    EXPECT_EQ(runs.load(), 0);
    go = true;
    task.wait();
    EXPECT_EQ(runs.load(), 1);
    task.wait();  // once more: returns at once
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(ran, std::this_thread::get_id());

  // The destructor waits for a body still running.
  {
    BackgroundTask task([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      runs.fetch_add(1);
    });
  }
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace background_task_test
}  // namespace
}  // namespace tavrin
