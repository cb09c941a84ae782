// The maintenance debt record's narration at doublings of the threshold, the
// notice at open, and the tail buffer's capture window.
#include "durable/shadow_store/maintenance_debt.h"
#include "id_mapping/id_stores.h"

#include <string>
#include <vector>

#include "durable/shadow_store/tail_buffer.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace id_store_maintenance_debt_test {

// Feeds chosen delta sizes to a debt record and checks both the text that comes back and the
// fields left behind. The record carries state between calls: the multiple last narrated decides
// whether a later size earns a line, so the calls within a test depend on their order. The last
// test treats the tail buffer the same way, where being armed decides whether a captured item is
// kept. No store is opened; the store paths are only text for the messages.
constexpr uint64_t kMiB = 1 << 20;

TEST(MaintenanceDebt, StartsClear) {
  MaintenanceDebt debt;
  EXPECT_EQ(debt.delta_bytes.load(), 0u);
  EXPECT_EQ(debt.narrated_multiple.load(), 0u);
  EXPECT_EQ(debt.consecutive_failures.load(), 0u);
  EXPECT_EQ(debt.deferred_passes.load(), 0u);
  EXPECT_EQ(debt.backoff_until_ms.load(), 0u);
  EXPECT_FALSE(debt.running.load());
  EXPECT_EQ(debt.last_outcome.load(), 0u);  // "never"
}

TEST(MaintenanceDebt, NarratesAtEachDoublingOfTheThreshold) {
  MaintenanceDebt debt;
  struct Step {
    uint64_t offset;
    bool line;
  };
  // A line is due when the size is above 8 MiB and its whole multiple has reached a power of two
  // not yet narrated. 60 MiB gives 7, still short of 8 after the line at 4, while 64 MiB gives 8
  // exactly.
  const Step steps[] = {
      {4096, false},
      {8 * kMiB, false},  // at the threshold, not above it
      {8 * kMiB + 52, true},
      {12 * kMiB, false},
      {16 * kMiB, true},  // floor(16 MiB / 8 MiB) = 2
      {16 * kMiB + 52, false},
      {24 * kMiB + 4, false},  // 3x is still within the 2x doubling
      {32 * kMiB + 100, true},
      {60 * kMiB, false},
      {64 * kMiB, true},
  };
  int lines = 0;
  for (const Step& s : steps) {
    auto line = debt_narration(debt, s.offset, kUuidToIntLabel, "/data/u2i");
    EXPECT_EQ(debt.delta_bytes.load(), s.offset);
    ASSERT_EQ(line.has_value(), s.line) << s.offset;
    if (!line) continue;
    ++lines;
    EXPECT_EQ(*line, "[tavrin] uuid_to_int maintenance debt at " +
                         std::to_string(s.offset) + " bytes (" +
                         std::to_string(s.offset / (8 * kMiB)) +
                         "x threshold) — op path stays O(1); a budgeted "
                         "maintain() pass is owed (store /data/u2i)");
  }
  EXPECT_EQ(lines, 4);  // 1x, 2x, 4x, 8x
  EXPECT_EQ(debt.narrated_multiple.load(), 8u);
}

TEST(MaintenanceDebt, IntToUuidLabel) {
  MaintenanceDebt debt;
  auto line = debt_narration(debt, 9 * kMiB, kIntToUuidLabel, "s");
  ASSERT_TRUE(line.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(line->rfind("[tavrin] int_to_uuid maintenance debt at 9437184 "
                        "bytes (1x threshold)",
                        0),
            0u);
}

TEST(MaintenanceDebt, NoticeAtOpenSetsTheNarratedMultiple) {
  MaintenanceDebt quiet;
  // Exactly at the threshold gives no notice, as in the narration, yet the size is still recorded.
  EXPECT_FALSE(debt_notice_at_open(quiet, 8 * kMiB, kUuidToIntLabel, "s"));
  EXPECT_EQ(quiet.narrated_multiple.load(), 0u);
  EXPECT_EQ(quiet.delta_bytes.load(), 8 * kMiB);

  MaintenanceDebt debt;
  auto notice = debt_notice_at_open(debt, 40 * kMiB, kIntToUuidLabel, "/s");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice,
            "[tavrin] int_to_uuid opened with 41943040 bytes of delta "
            "(threshold 8388608) — off-path maintenance owed; schedule "
            "maintain() (store /s)");
  // 40 MiB is 5 times the threshold, and the record keeps the power of two below that, 4. So 63
  // MiB (7x) stays silent and 64 MiB (8x) speaks.
  EXPECT_EQ(debt.narrated_multiple.load(), 4u);
  // The next line waits for the 8x doubling.
  EXPECT_FALSE(debt_narration(debt, 63 * kMiB, kIntToUuidLabel, "/s"));
  EXPECT_TRUE(debt_narration(debt, 64 * kMiB, kIntToUuidLabel, "/s"));
}

TEST(MaintenanceDebt, NarrateDebtWritesOneLine) {
  MaintenanceDebt debt;
  ::testing::internal::CaptureStderr();
  narrate_debt(debt, 4096, kUuidToIntLabel, "s");
  // Only this call prints: 4096 is below the threshold, and 10 MiB is still at 1x, which this line
  // has narrated.
  narrate_debt(debt, 9 * kMiB, kUuidToIntLabel, "s");
  narrate_debt(debt, 10 * kMiB, kUuidToIntLabel, "s");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[tavrin] uuid_to_int maintenance debt at 9437184 bytes (1x "
            "threshold) — op path stays O(1); a budgeted maintain() pass is "
            "owed (store s)\n");
}

TEST(TailBuffer, CapturesOnlyWhileArmed) {
  TailBuffer<int> tail;
  tail.capture(1);  // not armed: dropped
  EXPECT_FALSE(tail.take().has_value());
  tail.arm();
  tail.capture(2);
  tail.capture(3);
  auto taken = tail.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, (std::vector<int>{2, 3}));
  EXPECT_FALSE(tail.armed());
  tail.capture(4);
  tail.arm();
  // An armed buffer that caught nothing yields an empty vector, not nullopt, and the 4 captured
  // between take and arm is gone.
  EXPECT_EQ(tail.take(), std::optional<std::vector<int>>(std::vector<int>{}));
  tail.arm();
  tail.capture(5);
  tail.drop();
  EXPECT_FALSE(tail.take().has_value());
}

}  // namespace id_store_maintenance_debt_test
}  // namespace
}  // namespace tavrin::id_mapping
