// A process assigning verb ints in a persistent namespace, killed with
// SIGKILL at random moments (from the very creation of the stores on):
// every reopening opens, keeps each acknowledged verb id on its int, and
// never gives one int to two verb ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>

#include "graph/verb_id_namespace.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace verb_id_namespace_crash_test {

using ::tavrin::testing::CrashChild;
using ::tavrin::testing::SharedBlock;
using ::tavrin::testing::TempDir;

constexpr uint64_t kMaxIds = 1 << 14;

std::string verb_id(uint64_t n) {
  durable::UuidBytes bytes{};
  const uint64_t a = (n + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(bytes.data(), &a, 8);
  std::memcpy(bytes.data() + 8, &n, 8);
  return durable::format_uuid(bytes);
}

struct Progress {
  std::atomic<uint64_t> acked;  // verb_id(n) for n below it are acknowledged
  std::atomic<bool> opened;
  uint64_t ints[kMaxIds];
};

// Child: opens (or creates) the namespace and assigns from the first
// unacknowledged id on; exits 2 on an error, 3 out of work.
[[noreturn]] void assign_until_killed(const std::string& dir,
                                      Progress* progress) {
  auto ns = VerbIdNamespace::open_persistent(durable::posix_file_system(), dir,
                                             IdSpace::kU32);
  if (!ns) ::_exit(2);
  progress->opened.store(true);
  for (uint64_t n = progress->acked.load(); n < kMaxIds; ++n) {
    auto v = (*ns)->get_or_assign(verb_id(n));
    if (!v) ::_exit(2);
    progress->ints[n] = *v;
    progress->acked.store(n + 1, std::memory_order_release);
  }
  ::_exit(3);
}

// Runs one child and kills it `delay` after its start, or after its first
// acknowledged id when `after_progress`; appends the ints it acknowledged to
// `expected`.
void run_round(const std::string& dir, std::chrono::microseconds delay,
               bool after_progress, std::vector<uint64_t>& expected) {
  SharedBlock<Progress> progress;
  const uint64_t start = expected.size();
  progress->acked.store(start);
  CrashChild child(
      [&](CrashChild::Reporter&) { assign_until_killed(dir, progress.get()); });
  ASSERT_TRUE(child.started());
  if (after_progress)
    while (progress->acked.load() == start) ::usleep(50);
  const auto end = child.kill_and_wait(delay);
  if (!end.signaled) {
    ASSERT_EQ(end.code, 3) << end.text();
  }
  for (uint64_t n = expected.size(); n < progress->acked.load(); ++n)
    expected.push_back(progress->ints[n]);
}

void check_reopens(const std::string& dir,
                   const std::vector<uint64_t>& expected) {
  auto ns = VerbIdNamespace::open_persistent(durable::posix_file_system(), dir,
                                             IdSpace::kU32);
  ASSERT_TRUE(ns.is_ok()) << ns.error().message();
  std::set<uint64_t> ints;
  for (uint64_t n = 0; n < expected.size(); ++n) {
    auto v = (*ns)->lookup(verb_id(n));
    ASSERT_TRUE(v.is_ok()) << v.error().message();
    ASSERT_EQ(*v, expected[n]) << "verb id " << n;
    ASSERT_TRUE(ints.insert(expected[n]).second) << "int " << expected[n];
  }
}

TEST(VerbIdNamespaceCrash, KilledWhileCreatingTheStoresReopens) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    std::vector<uint64_t> expected;
    run_round(dir.path(),
              std::chrono::microseconds(
                  std::uniform_int_distribution<int>(0, 20000)(rng)),
              /*after_progress=*/false, expected);
    check_reopens(dir.path(), expected);
  }
}

TEST(VerbIdNamespaceCrash, KilledMidAssignmentKeepsEveryAcknowledgedInt) {
  TempDir dir;
  std::mt19937 rng(7);
  std::vector<uint64_t> expected;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    run_round(dir.path(),
              std::chrono::microseconds(
                  std::uniform_int_distribution<int>(1000, 50000)(rng)),
              /*after_progress=*/true, expected);
    check_reopens(dir.path(), expected);
  }
  // Every round acknowledged at least one id before its kill.
  EXPECT_GE(expected.size(), 8u);
}

}  // namespace verb_id_namespace_crash_test
}  // namespace
}  // namespace tavrin::graph
