// The uuid_to_int store's durability controls, failed appends and flushes,
// and the narration of a growing delta.
#include <functional>

#include "durable/fault_file_system.h"
#include "durable/rotating_log.h"
#include "id_mapping/uuid_to_int/shadow_page_mmap_kv.h"
#include "shadow_store_test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace shadow_page_mmap_kv_durability_test {

using ::tavrin::testing::TempDir;
using namespace ::tavrin::id_mapping::testing;

// Drives the store through its two durability modes, then makes region syncs fail through a
// fault-injecting file system, and last grows a delta past the maintenance threshold. A put lands
// in delta-1.log: at-ack mode syncs it before the put succeeds, deferred mode leaves it pending
// until flush_pending or a switch back to at-ack. The failure tests compare the store's state
// before and after an error, so a fault has to be armed just before the call meant to hit it.
TEST(ShadowPageMmapKv, DeferredWritesAreSyncedByFlushAndBySwitchingBack) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->durability(), durable::LogDurability::kAtAck);
  EXPECT_FALSE(store->future_logs_deferred());

  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  EXPECT_TRUE(store->future_logs_deferred());
  EXPECT_EQ(store->durability(), durable::LogDurability::kDeferred);
  ASSERT_OK(store->put(uuid(1), value32(1)));
  auto flushed = store->flush_pending();
  ASSERT_OK(flushed);
  EXPECT_EQ(*flushed, 2u);
  auto again = store->flush_pending();
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0u);

  ASSERT_OK(store->put(uuid(2), value32(2)));
  // The counter belongs to no single store, so the check takes the difference around the switch.
  const uint64_t before = durable::rotating_log_flushes();
  ASSERT_OK(store->set_durability(durable::LogDurability::kAtAck));
  EXPECT_EQ(durable::rotating_log_flushes() - before, 2u);  // the pending put
  EXPECT_FALSE(store->future_logs_deferred());
}

TEST(ShadowPageMmapKv, FailedAppendLeavesTheStoreAsItWas) {
  TempDir dir;
  durable::FaultFileSystem fs;
  auto store = open_store(dir.path(), fs);
  ASSERT_TRUE(store);
  ASSERT_OK(store->put(uuid(1), value32(10)));
  const uint64_t bytes = store->delta_bytes();

  struct Case {
    const char* name;
    std::function<bool(ShadowPageMmapKv&)> write;
  };
  const Case cases[] = {
      {"put of a new key",
       [](ShadowPageMmapKv& s) { return s.put(uuid(2), value32(20)).is_ok(); }},
      {"put over a key",
       [](ShadowPageMmapKv& s) { return s.put(uuid(1), value32(11)).is_ok(); }},
      {"remove", [](ShadowPageMmapKv& s) { return s.remove(uuid(1)).is_ok(); }},
  };
  for (const Case& c : cases) {
    // Armed again for each case because one failed sync uses the fault up; that is also why the
    // put of key 3 after the loop succeeds.
    fs.fail(durable::FaultOp::kRegionSync, "delta-1.log");  // at-ack sync
    EXPECT_FALSE(c.write(*store)) << c.name;
    EXPECT_EQ(lookup(*store, 1), 10) << c.name;
    EXPECT_EQ(lookup(*store, 2), -1) << c.name;
    // Still 4096 + 52 = 4148 bytes: the refused record must not be counted.
    EXPECT_EQ(store->delta_bytes(), bytes) << c.name;
    EXPECT_EQ(store->delta_entry_count(), 1u) << c.name;
  }
  // The store goes on, and a reopen finds exactly the acknowledged writes.
  ASSERT_OK(store->put(uuid(3), value32(30)));
  // Assigning directly would open the directory while the old store was still alive.
  store.reset();
  store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(lookup(*store, 1), 10);
  EXPECT_EQ(lookup(*store, 2), -1);
  EXPECT_EQ(lookup(*store, 3), 30);
}

TEST(ShadowPageMmapKv, FailedFlushKeepsThePendingRange) {
  TempDir dir;
  durable::FaultFileSystem fs;
  auto store = open_store(dir.path(), fs);
  ASSERT_TRUE(store);
  ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
  ASSERT_OK(store->put(uuid(1), value32(1)));
  fs.fail(durable::FaultOp::kRegionSync, "delta-1.log", 1, EIO);
  auto failed = store->flush_pending();
  ASSERT_FALSE(failed.is_ok());
  EXPECT_EQ(failed.error().os_error(), EIO);
  // The flush above used up the first fault; this one is for the sync that the switch to at-ack
  // has to do.
  fs.fail(durable::FaultOp::kRegionSync, "delta-1.log", 1, EIO);
  auto refused = store->set_durability(durable::LogDurability::kAtAck);
  ASSERT_FALSE(refused.is_ok());
  EXPECT_EQ(refused.error().kind(), ShadowPageKvError::Kind::kDeltaLog);
  // A switch that cannot sync the pending put must not claim at-ack, so the mode stays deferred.
  EXPECT_EQ(store->durability(), durable::LogDurability::kDeferred);
  auto flushed = store->flush_pending();
  ASSERT_OK(flushed);
  // The same 2 that an undisturbed flush of one put returns: neither failed attempt dropped the
  // pending range.
  EXPECT_EQ(*flushed, 2u);
}

TEST(ShadowPageMmapKv, DebtIsNarratedOncePerDoublingAndNoticedAtOpen) {
  TempDir dir;
  // The first put count that reaches the threshold. With 8388608 bytes, 8384512 / 52 rounds down
  // to 161240, and one more gives 161241 puts, or 8388628 bytes.
  constexpr uint64_t kPastThreshold =
      (kMaintenanceThresholdBytes - 4096) / 52 + 1;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    ASSERT_OK(store->set_durability(durable::LogDurability::kDeferred));
    ::testing::internal::CaptureStderr();
    // The extra 1000 puts end at 8440628 bytes, far below twice the threshold, so no second line
    // is due.
    for (uint64_t n = 0; n < kPastThreshold + 1000; ++n)
      ASSERT_OK(store->put(uuid(n), value32(static_cast<uint32_t>(n))));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "[tavrin] uuid_to_int maintenance debt at " +
        std::to_string(4096 + kPastThreshold * 52) +
        " bytes (1x threshold) — op path stays O(1); a budgeted maintain() "
        "pass is owed (store " +
        dir.path() + ")\n";
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("maintenance debt", at + line.size()), std::string::npos)
        << err;
    ASSERT_OK(store->flush_pending());
  }
  ::testing::internal::CaptureStderr();
  auto store = open_store(dir.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store);
  const uint64_t bytes = 4096 + (kPastThreshold + 1000) * 52;
  // Compares the whole capture, so the open may print its own notice and nothing else.
  EXPECT_EQ(err, "[tavrin] uuid_to_int opened with " + std::to_string(bytes) +
                     " bytes of delta (threshold 8388608) — off-path "
                     "maintenance owed; schedule maintain() (store " +
                     dir.path() + ")\n");
  // The open marks the 1x multiple as already narrated.
  EXPECT_EQ(store->debt().narrated_multiple.load(), 1u);
  EXPECT_EQ(lookup(*store, kPastThreshold),
            static_cast<int64_t>(kPastThreshold));
}

}  // namespace shadow_page_mmap_kv_durability_test
}  // namespace
}  // namespace tavrin::id_mapping
