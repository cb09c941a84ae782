// A minting process killed with SIGKILL at random moments, at-ack: after
// every kill the verified reopening keeps every acknowledged UUID on its
// int, never lets one int serve two UUIDs, and completes a pair that the
// kill cut between its two writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>

#include "id_mapping/mapper/binary_id_mapper.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace binary_id_mapper_crash_test {

using namespace mapper_testing;
using ::tavrin::testing::CrashChild;
using ::tavrin::testing::SharedBlock;
using ::tavrin::testing::TempDir;

constexpr uint64_t kMaxMints = 1 << 16;

// Shared between the minting child and the checking parent.
struct Progress {
  std::atomic<uint64_t> acked;  // uuid(n) for n below it are acknowledged
  uint64_t ints[kMaxMints];     // the int acknowledged for uuid(n)
};

// Child: opens the mapper (completing what the last kill tore) and mints
// uuid(n) from the first unacknowledged n on; exits 2 on an error, 3 when
// it runs out of work.
[[noreturn]] void mint_until_killed(const BinaryIdMapperParams& params,
                                    Progress* progress) {
  auto opened = BinaryIdMapper::open_existing(fs(), params);
  if (!opened) ::_exit(2);
  BinaryIdMapper& mapper = **opened;
  for (uint64_t n = progress->acked.load(); n < kMaxMints; ++n) {
    auto minted = mapper.get_or_assign(uuid(n));
    if (!minted) ::_exit(2);
    progress->ints[n] = *minted;
    progress->acked.store(n + 1, std::memory_order_release);
  }
  ::_exit(3);
}

TEST(BinaryIdMapperCrash, KilledMidMintKeepsEveryAcknowledgedPair) {
  TempDir dir;
  const BinaryIdMapperParams params = small_params(dir.path());
  std::mt19937 rng(20240917);
  std::vector<uint64_t> expected;  // the int of uuid(n), once acknowledged
  int killed_midway = 0;
  int repaired_rounds = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const uint64_t start = expected.size();
    SharedBlock<Progress> progress;
    progress->acked.store(start);
    CrashChild child([&](CrashChild::Reporter&) {
      mint_until_killed(params, progress.get());
    });
    ASSERT_TRUE(child.started());
    while (progress->acked.load() == start) ::usleep(50);
    const auto end = child.kill_and_wait(std::chrono::microseconds(
        std::uniform_int_distribution<int>(100, 8000)(rng)));
    if (end.signaled) {
      ++killed_midway;
    } else {
      ASSERT_EQ(end.code, 3) << "the minting child failed";
    }
    const uint64_t acked = progress->acked.load();
    for (uint64_t n = start; n < acked; ++n) {
      // A UUID whose int the previous reopening completed keeps it.
      if (n < expected.size()) {
        EXPECT_EQ(progress->ints[n], expected[n]) << "uuid " << n;
      } else {
        expected.push_back(progress->ints[n]);
      }
    }

    std::shared_ptr<BinaryIdMapper> mapper;
    const auto lines = stderr_lines([&] { mapper = open_mapper(params); });
    ASSERT_TRUE(mapper);
    if (!lines.empty()) ++repaired_rounds;
    for (uint64_t n = 0; n < expected.size(); ++n)
      ASSERT_EQ(int_of(*mapper, uuid(n)), int64_t(expected[n])) << "uuid " << n;
    // The mint in flight at the kill: whole now, or not there at all.
    const int64_t in_flight = int_of(*mapper, uuid(expected.size()));
    if (in_flight >= 0) {
      EXPECT_EQ(mapper->get_uuid(in_flight), uuid(expected.size()));
      expected.push_back(uint64_t(in_flight));
    }
    // Every live int names a UUID that maps back to it: no int serves two.
    expect_whole_pairs(*mapper, expected.size());
  }
  EXPECT_GT(killed_midway, 0);
  EXPECT_GT(expected.size(), 20u);
  // A kill tears a pair only between the two appends of a mint, which sit
  // side by side before the syncs, so few rounds (often none) repair one;
  // the repair itself is covered by the power-cut and open tests.
  std::printf("[          ] %d of 20 kills left a torn pair to complete\n",
              repaired_rounds);
}

}  // namespace binary_id_mapper_crash_test
}  // namespace
}  // namespace tavrin::id_mapping
