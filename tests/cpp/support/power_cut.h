// Runs a writer against every power cut it can meet: once to count its
// durability calls (syncs of files, maps and directories), then once per
// call with the power cut just before it, and once with the power cut after
// it finished. Every other run lets the cut keep some unsynced pages, as a
// kernel's writeback may. After each cut `check` inspects the directory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "durable/fault_file_system.h"
#include "test_util.h"

namespace tavrin::testing {

// `work` writes through `fs` into `dir` until a call fails, records what was
// acknowledged in its State, and closes everything before it returns.
template <class State>
void for_each_power_cut(
    const std::function<State(durable::FileSystem& fs, const std::string& dir)>&
        work,
    const std::function<void(const State& acked, const std::string& dir)>&
        check) {
  uint64_t calls = 0;
  {
    TempDir dir;
    durable::FaultFileSystem fs;
    fs.enable_power_cuts();
    (void)work(fs, dir.path());
    calls = fs.durability_calls();
  }
  ASSERT_GT(calls, 0u);
  for (uint64_t nth = 1; nth <= calls + 1; ++nth) {
    SCOPED_TRACE("power cut before durability call " + std::to_string(nth) +
                 " of " + std::to_string(calls));
    TempDir dir;
    durable::FaultFileSystem fs;
    fs.enable_power_cuts();
    const std::optional<uint32_t> writeback =
        nth % 2 == 0 ? std::optional<uint32_t>(static_cast<uint32_t>(nth))
                     : std::nullopt;
    if (nth <= calls) fs.power_cut_before_sync(nth, writeback);
    const State acked = work(fs, dir.path());
    if (nth > calls) {
      ASSERT_OK(fs.power_cut(writeback));
    } else {
      ASSERT_TRUE(fs.powered_off()) << "the writer made fewer calls this time";
    }
    check(acked, dir.path());
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace tavrin::testing
