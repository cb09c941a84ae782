/*
 * Tests the line logger by capturing stderr: whole lines under concurrent writers, the prefix,
 * lines held back by one thread, and the fatal exit. Holding is per thread: between hold() and
 * stop() that thread's lines collect in the HeldLogLines object, and write() puts them out later,
 * here from another thread. Each capture has to begin before the lines are written and be read
 * after the writers have finished.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.h"

namespace tavrin {
namespace {
namespace log_test {

// A line of thread `t`, number `i`, long enough that two writes of it could
// be split by another thread's.
std::string message_of(int t, int i) {
  // Length and filler letter both depend on t, so a line pieced together from two threads matches
  // no expected line.
  return "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
         std::string(600 + 37 * t, char('a' + t));
}

TEST(Log, ConcurrentLinesArriveWholeAndOncePerCall) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  {
    // The jthreads join when this vector leaves its scope, so the writers are done before the
    // capture is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) log_line(message_of(t, i));
      });
  }
  const std::string err = ::testing::internal::GetCapturedStderr();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert("[tavrin] " + message_of(t, i));
  // A multiset, so that a line written twice shows up as an extra entry instead of merging with
  // its twin.
  std::multiset<std::string> seen;
  size_t start = 0;
  while (start < err.size()) {
    const size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "output does not end a line";
    seen.insert(err.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), expected.size());
  size_t torn = 0;
  std::string first_torn;
  for (const std::string& line : seen)
    if (!expected.count(line) && torn++ == 0) first_torn = line.substr(0, 60);
  EXPECT_EQ(torn, 0u) << "first torn or foreign line begins: " << first_torn;
  EXPECT_TRUE(
      std::equal(expected.begin(), expected.end(), seen.begin(), seen.end()))
      << "a line is missing or repeated";
}

TEST(Log, TextAndLineCarryThePrefixOnce) {
  for (const std::string message : {"", "x", "[tavrin] nested", "a\tb"}) {
    EXPECT_EQ(log_text(message), "[tavrin] " + message);
    ::testing::internal::CaptureStderr();
    log_line(message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tavrin] " + message + "\n");
  }
}

TEST(Log, LineWithAnotherPrefix) {
  for (const std::string message : {"", "x", "[tavrin] nested"}) {
    ::testing::internal::CaptureStderr();
    log_line_with_prefix("[tavrin:diskann] ", message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tavrin:diskann] " + message + "\n");
  }
}

// Lines of a thread that holds come out only at write(), in their order,
// after the lines other threads wrote meanwhile; after stop() its lines go
// straight out again.
TEST(Log, HeldLinesComeOutAtWriteInTheirOrder) {
  HeldLogLines held;
  ::testing::internal::CaptureStderr();
  // The join ends this thread before main logs, which fixes the output order; the lines it held
  // outlive it in held.
  std::thread([&] {
    held.hold();
    log_line("held 1");
    log_line_with_prefix("[tavrin:x] ", "held 3");
    log_line("held 2");
    held.stop();
    log_line("after stop");
  }).join();
  log_line("main");
  log_line_with_prefix("[tavrin:x] ", "main again");
  held.write();
  held.write();  // nothing is kept twice
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tavrin] after stop\n[tavrin] main\n[tavrin:x] main again\n"
            "[tavrin] held 1\n[tavrin:x] held 3\n[tavrin] held 2\n");
}

// EXPECT_DEATH runs the statement in a child process and matches that child's stderr; the anchors
// leave no room for other output around the line.
TEST(LogDeathTest, FatalWritesItsLineThenAborts) {
  EXPECT_DEATH(fatal("broken invariant: 3 > 2"),
               "^\\[tavrin\\] broken invariant: 3 > 2\n$");
}

}  // namespace log_test
}  // namespace
}  // namespace tavrin
