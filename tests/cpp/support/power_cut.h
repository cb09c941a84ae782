// Runs a writer against every power cut it can meet: once to count its
// durability calls (syncs of files, maps and directories), then once per
// call with the power cut just before it, and once with the power cut after
// it finished. Every other run lets the cut keep some unsynced pages, as a
// kernel's writeback may. After each cut `check` inspects the directory.
//
// The cut runs happen in a child process: after a cut every call fails, and
// a store may then end the process on purpose (a switch it can neither
// finish nor undo). The child reports each acknowledged write to the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "durable/fault_file_system.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::testing {

// `work` writes through `fs` into `dir`, calls `ack` after each write that
// was acknowledged, and stops at the first failure. `check` gets the
// acknowledgements in order.
template <class Ack>
void for_each_power_cut(
    const std::function<void(durable::FileSystem& fs, const std::string& dir,
                             const std::function<void(const Ack&)>& ack)>& work,
    const std::function<void(const std::vector<Ack>& acked,
                             const std::string& dir)>& check) {
  uint64_t calls = 0;
  {
    TempDir dir;
    durable::FaultFileSystem fs;
    fs.enable_power_cuts();
    work(fs, dir.path(), [](const Ack&) {});
    calls = fs.durability_calls();
  }
  ASSERT_GT(calls, 0u);
  for (uint64_t nth = 1; nth <= calls + 1; ++nth) {
    SCOPED_TRACE("power cut before durability call " + std::to_string(nth) +
                 " of " + std::to_string(calls));
    TempDir dir;
    const std::optional<uint32_t> writeback =
        nth % 2 == 0 ? std::optional<uint32_t>(static_cast<uint32_t>(nth))
                     : std::nullopt;
    CrashChild child([&](CrashChild::Reporter& reporter) {
      durable::FaultFileSystem fs;
      fs.enable_power_cuts();
      if (nth <= calls) fs.power_cut_before_sync(nth, writeback);
      work(fs, dir.path(), [&](const Ack& a) {
        if (!reporter.send(a)) ::_exit(4);
      });
      if (nth > calls && !fs.power_cut(writeback).is_ok()) ::_exit(5);
      ::_exit(fs.powered_off() ? 0 : 6);
    });
    ASSERT_TRUE(child.started());
    std::vector<Ack> acked;
    for (Ack a; child.receive(&a);) acked.push_back(a);
    const ChildEnd end = child.wait();
    // A store may abort once every call fails; before the cut none does.
    ASSERT_TRUE(end.exited(0) || (end.signaled && end.signal == SIGABRT))
        << "the writer " << end.text();
    check(acked, dir.path());
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace tavrin::testing
