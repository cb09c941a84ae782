// A writer process killed with SIGKILL at random moments while it mints and
// puts at-ack: after every kill the reopened store answers every
// acknowledged put, holds nothing it should not, and keeps the watermark
// above every int it handed out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "id_mapping/i2u_store_test_util.h"
#include "id_mapping/int_to_uuid/shadow_page_i2u_store.h"
#include "support/crash_child.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_i2u_crash_test {

using namespace i2u_testing;
using ::tavrin::testing::CrashChild;
using ::tavrin::testing::SharedBlock;
using ::tavrin::testing::TempDir;

// Shared between the writer child and the checking parent.
struct Progress {
  std::atomic<uint64_t> acked;  // ints below it are acknowledged puts
};

// Child: mints ints from the store's watermark and puts each one, recording
// every acknowledged put; exits 2 on an error, 3 when it runs out of work.
[[noreturn]] void write_until_killed(const std::string& dir,
                                     Progress* progress) {
  auto opened =
      ShadowPageI2uStore::open_or_create(fs(), dir, kSmallBase, IdSpace::kU32);
  if (!opened) ::_exit(2);
  ShadowPageI2uStore& store = **opened;
  for (int n = 0; n < 100000; ++n) {
    auto i = store.allocate_int();
    if (!i || *i != progress->acked.load()) ::_exit(2);
    if (!store.put(*i, uuid_of(*i)).is_ok()) ::_exit(2);
    progress->acked.store(*i + 1, std::memory_order_release);
  }
  ::_exit(3);
}

TEST(ShadowPageI2uCrash, KilledAtRandomMomentsLosesNoAcknowledgedPut) {
  TempDir dir;
  std::mt19937 rng(20240612);
  uint64_t acked = 0;
  int killed_midway = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SharedBlock<Progress> progress(acked);
    CrashChild child([&](CrashChild::Reporter&) {
      write_until_killed(dir.path(), progress.get());
    });
    ASSERT_TRUE(child.started());
    while (progress->acked.load() == acked) ::usleep(50);
    const auto end = child.kill_and_wait(std::chrono::microseconds(
        std::uniform_int_distribution<int>(200, 15000)(rng)));
    if (end.signaled) {
      ++killed_midway;
    } else {
      ASSERT_EQ(end.code, 3) << "the writer failed";
    }
    acked = progress->acked.load();

    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    for (uint64_t i = 0; i < acked; ++i)
      ASSERT_EQ(store->get(i), uuid_of(i)) << "acknowledged put " << i;
    // The put in flight at the kill is there whole or not at all.
    const auto in_flight = store->get(acked);
    if (in_flight) {
      EXPECT_EQ(*in_flight, uuid_of(acked));
      acked += 1;  // durable now: the next round must keep it too
    }
    EXPECT_EQ(store->len(), acked);
    EXPECT_EQ(store->next_int_value(), acked);
    EXPECT_EQ(store->get(acked), std::nullopt);
  }
  EXPECT_GT(killed_midway, 0);
  EXPECT_GT(acked, 20u);
}

}  // namespace shadow_page_i2u_crash_test
}  // namespace
}  // namespace tavrin::id_mapping
