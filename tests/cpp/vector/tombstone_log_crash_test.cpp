// A child process appends tombstones and commits now and then, and is killed
// at a random moment; the reopened log must hold every acknowledged record
// above the last commit, and nothing but those and the one in flight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>

#include "support/crash_child.h"
#include "test_util.h"
#include "vector/tombstone_log.h"

namespace tavrin::vector {
namespace {
namespace tombstone_log_crash_test {

using ::tavrin::testing::CrashChild;
using ::tavrin::testing::TempDir;

constexpr uint64_t kCommitEvery = 16;
constexpr uint64_t kCommitLag = 5;

enum : uint64_t { kAcked = 1, kCommitted = 2 };
struct Message {
  uint64_t type;
  uint64_t value;
};

// The record every epoch carries.
Tombstone record(uint64_t epoch) {
  return {epoch, epoch * 7 + 3, epoch / 3, static_cast<uint8_t>(epoch % 2)};
}

[[noreturn]] void run_child(const std::string& path,
                            CrashChild::Reporter& reporter) {
  auto opened = VectorTombstoneLog::open(durable::posix_file_system(), path);
  if (!opened) _exit(2);
  VectorTombstoneLog& log = **opened;
  for (int i = 0; i < 100000; ++i) {
    const Tombstone t = record(log.current_epoch() + 1);
    if (!log.append(static_cast<TombstoneKind>(t.kind), t.entity_int,
                    t.generation)
             .is_ok())
      _exit(3);
    Message m{kAcked, t.epoch};
    if (!reporter.send(m)) _exit(4);
    if (t.epoch % kCommitEvery == 0) {
      if (!log.commit_through(t.epoch - kCommitLag).is_ok()) _exit(5);
      m = {kCommitted, t.epoch - kCommitLag};
      if (!reporter.send(m)) _exit(4);
    }
  }
  _exit(0);
}

TEST(VectorTombstoneLogCrash, AcknowledgedRecordsSurviveSigkill) {
  TempDir dir;
  const std::string path = dir.file("tombstones.log");
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(2000, 40000);

  std::set<uint64_t> acked;
  uint64_t committed = 0;
  uint64_t newest = 0;
  for (int round = 0; round < 10; ++round) {
    const uint64_t before = newest;
    {
      CrashChild child([&](CrashChild::Reporter& r) { run_child(path, r); });
      ASSERT_TRUE(child.started());
      Message m;
      auto take = [&] {
        if (m.type == kAcked) acked.insert(m.value), newest = m.value;
        if (m.type == kCommitted) committed = std::max(committed, m.value);
      };
      // Odd rounds pause from the child's first acknowledgement, so that a
      // slow start (a loaded machine) still has appends killed mid-way; even
      // rounds may kill the child during its open.
      if (round % 2 == 1 && child.receive(&m)) take();
      const auto end =
          child.kill_and_wait(std::chrono::microseconds(pause_us(rng)));
      ASSERT_TRUE(end.signaled) << "child " << end.text();
      while (child.receive(&m)) take();
    }
    // A commit may have run unreported after the newest acknowledgement.
    uint64_t may_be_committed = committed;
    if (newest % kCommitEvery == 0 && newest > before)
      may_be_committed = std::max(may_be_committed, newest - kCommitLag);

    // The lock died with the child: this open is not refused.
    auto log = VectorTombstoneLog::open(durable::posix_file_system(), path);
    ASSERT_TRUE(log.is_ok()) << log.error().message();
    EXPECT_GE((*log)->flushed_epoch(), committed);
    EXPECT_LE((*log)->flushed_epoch(), may_be_committed);
    std::set<uint64_t> present;
    for (const Tombstone& t : (*log)->retained_records()) {
      EXPECT_EQ(t, record(t.epoch)) << "round " << round;
      EXPECT_TRUE(acked.count(t.epoch) || t.epoch == newest + 1)
          << "round " << round << ": unexpected record " << t.epoch;
      EXPECT_TRUE(present.insert(t.epoch).second) << "duplicate " << t.epoch;
    }
    for (auto it = acked.upper_bound(may_be_committed); it != acked.end(); ++it)
      EXPECT_TRUE(present.count(*it)) << "round " << round << ": lost " << *it;
    if (::testing::Test::HasFailure()) return;
    // The record in flight that made it stays; the next child continues
    // above whatever the log holds.
    if (present.count(newest + 1)) acked.insert(newest + 1);
    newest = (*log)->current_epoch();
    committed = (*log)->flushed_epoch();
  }
  EXPECT_GT(acked.size(), 0u);
}

}  // namespace tombstone_log_crash_test
}  // namespace
}  // namespace tavrin::vector
