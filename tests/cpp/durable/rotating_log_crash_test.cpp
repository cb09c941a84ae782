// A child process appends at-ack records and is killed at a random moment;
// the reopened log must hold every acknowledged record and nothing else but
// the one that was in flight.
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>

#include "durable/rotating_log.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace rotating_log_crash_test {

using ::tavrin::testing::CrashChild;
using ::tavrin::testing::TempDir;

constexpr uint64_t kCommitEvery = 50;  // the child rotates every 50 records
constexpr uint64_t kCommitLag = 25;    // ... through 25 below the newest

enum : uint64_t { kAcked = 1, kCommitted = 2 };
struct Message {
  uint64_t type;
  uint64_t value;
};

FixedRecord record(uint64_t sequence) {
  FixedRecord r;
  r.sequence = sequence;
  r.kind = sequence & 1;
  r.second_byte = static_cast<uint8_t>(sequence >> 8);
  for (int i = 0; i < 16; ++i) {
    r.first_field[i] = static_cast<uint8_t>(sequence >> (i % 8));
    r.second_field[i] = static_cast<uint8_t>(~sequence >> (i % 8));
  }
  return r;
}

[[noreturn]] void run_child(const std::string& path, uint64_t first,
                            CrashChild::Reporter& reporter) {
  auto opened = RotatingLog::open_verb_endpoints_log(posix_file_system(), path);
  if (!opened) _exit(2);
  RotatingLog& log = opened->log;
  for (uint64_t s = first; s < first + 100000; ++s) {
    if (!log.append_fixed_record(record(s)).is_ok()) _exit(3);
    Message m{kAcked, s};
    if (!reporter.send(m)) _exit(4);
    if (s % kCommitEvery == 0) {
      if (!log.commit_through(s - kCommitLag).is_ok()) _exit(5);
      m = {kCommitted, s - kCommitLag};
      if (!reporter.send(m)) _exit(4);
    }
  }
  _exit(0);
}

TEST(RotatingLogCrash, AcknowledgedRecordsSurviveSigkill) {
  TempDir dir;
  const std::string path = dir.file("delta.log");
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(2000, 60000);

  std::set<uint64_t> acked;  // every acknowledged sequence so far
  uint64_t committed = 0;    // highest commit the child reported
  uint64_t next = 1;
  for (int round = 0; round < 12; ++round) {
    CrashChild child(
        [&](CrashChild::Reporter& r) { run_child(path, next, r); });
    ASSERT_TRUE(child.started());
    uint64_t newest = next - 1;
    Message m;
    auto take = [&] {
      if (m.type == kAcked) acked.insert(m.value), newest = m.value;
      if (m.type == kCommitted) committed = std::max(committed, m.value);
    };
    // The pause runs from the child's first acknowledgement, however long a
    // loaded machine takes to start it.
    if (child.receive(&m)) take();
    const auto end =
        child.kill_and_wait(std::chrono::microseconds(pause_us(rng)));
    ASSERT_TRUE(end.signaled) << "child " << end.text();
    while (child.receive(&m)) take();

    // A commit may have run unreported after the newest acknowledgement.
    uint64_t may_be_committed = committed;
    if (newest % kCommitEvery == 0 && newest >= next)
      may_be_committed = std::max(may_be_committed, newest - kCommitLag);

    auto opened =
        RotatingLog::open_verb_endpoints_log(posix_file_system(), path);
    ASSERT_TRUE(opened.is_ok()) << opened.error().message();
    std::set<uint64_t> present;
    for (const FixedRecord& r : opened->records) {
      EXPECT_EQ(r, record(r.sequence)) << "round " << round;
      // Acknowledged, or the single append in flight when the kill came.
      EXPECT_TRUE(acked.count(r.sequence) || r.sequence == newest + 1)
          << "round " << round << ": unexpected record " << r.sequence;
      EXPECT_TRUE(present.insert(r.sequence).second)
          << "duplicate " << r.sequence;
    }
    for (auto it = acked.upper_bound(may_be_committed); it != acked.end(); ++it)
      EXPECT_TRUE(present.count(*it)) << "round " << round << ": lost " << *it;
    if (::testing::Test::HasFailure()) return;
    // A record in flight that made it is in the log now: it must stay.
    if (present.count(newest + 1)) acked.insert(newest + 1);
    // An unreported commit counts as asked for by the owner.
    committed = may_be_committed;
    next = std::max(newest, present.empty() ? 0 : *present.rbegin()) + 1;
  }
  EXPECT_GT(acked.size(), 0u);
}

}  // namespace rotating_log_crash_test
}  // namespace
}  // namespace tavrin::durable
