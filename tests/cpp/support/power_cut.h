// Runs a writer against every power cut it can meet: once to count its
// durability calls (syncs of files, maps and directories), then once per
// call with the power cut just before it, and once with the power cut after
// it finished. Every other run lets the cut keep some unsynced pages, as a
// kernel's writeback may. for_each_torn_sync cuts in the middle of each
// call instead, once per subset of the pages it syncs. After each cut
// `check` inspects the directory.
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

template <class Ack>
using PowerCutWork =
    std::function<void(durable::FileSystem& fs, const std::string& dir,
                       const std::function<void(const Ack&)>& ack)>;
template <class Ack>
using PowerCutCheck =
    std::function<void(const std::vector<Ack>& acked, const std::string& dir)>;

// One run of `work` in a child, with the cut `arm` sets up (or, when `arm`
// sets none, a cut after `work` finished, keeping the pages `writeback`
// picks), then `check` of what the child acknowledged.
template <class Ack>
void cut_and_check(const PowerCutWork<Ack>& work,
                   const PowerCutCheck<Ack>& check,
                   const std::function<bool(durable::FaultFileSystem&)>& arm,
                   std::optional<uint32_t> writeback = std::nullopt) {
  TempDir dir;
  CrashChild child([&](CrashChild::Reporter& reporter) {
    durable::FaultFileSystem fs;
    fs.enable_power_cuts();
    const bool armed = arm(fs);
    work(fs, dir.path(), [&](const Ack& a) {
      if (!reporter.send(a)) ::_exit(4);
    });
    if (!armed && !fs.power_cut(writeback).is_ok()) ::_exit(5);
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
}

// `work` writes through `fs` into `dir`, calls `ack` after each write that
// was acknowledged, and stops at the first failure. `check` gets the
// acknowledgements in order.
template <class Ack>
void for_each_power_cut(const PowerCutWork<Ack>& work,
                        const PowerCutCheck<Ack>& check) {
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
    const std::optional<uint32_t> writeback =
        nth % 2 == 0 ? std::optional<uint32_t>(static_cast<uint32_t>(nth))
                     : std::nullopt;
    cut_and_check<Ack>(
        work, check,
        [&](durable::FaultFileSystem& fs) {
          if (nth <= calls) fs.power_cut_before_sync(nth, writeback);
          return nth <= calls;
        },
        writeback);
    if (::testing::Test::HasFailure()) return;
  }
}

// The same writer against a cut in the middle of every durability call: for
// a sync of a file or map, once for each subset of the pages of that file
// written since they were last synced (the disk may have taken any of them
// before the power went), for a directory sync once; then once after the
// writer finished. REQUIRES: at most `max_pages` dirty pages at any sync.
template <class Ack>
void for_each_torn_sync(const PowerCutWork<Ack>& work,
                        const PowerCutCheck<Ack>& check,
                        uint64_t max_pages = 6) {
  std::vector<uint64_t> dirty;
  {
    TempDir dir;
    durable::FaultFileSystem fs;
    fs.enable_power_cuts();
    fs.note_dirty_pages();
    work(fs, dir.path(), [](const Ack&) {});
    dirty = fs.dirty_pages_at_calls();
  }
  ASSERT_FALSE(dirty.empty());
  for (uint64_t nth = 1; nth <= dirty.size() + 1; ++nth) {
    const uint64_t pages = nth <= dirty.size() ? dirty[nth - 1] : 0;
    ASSERT_LE(pages, max_pages) << "durability call " << nth;
    for (uint64_t kept = 0; kept < (uint64_t{1} << pages); ++kept) {
      SCOPED_TRACE("power cut during durability call " + std::to_string(nth) +
                   " of " + std::to_string(dirty.size()) + ", kept mask " +
                   std::to_string(kept) + " of " + std::to_string(pages) +
                   " dirty pages");
      cut_and_check<Ack>(work, check, [&](durable::FaultFileSystem& fs) {
        if (nth <= dirty.size()) fs.power_cut_during_sync(nth, kept);
        return nth <= dirty.size();
      });
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace tavrin::testing
