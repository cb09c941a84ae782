/*
 * Verifies how the result of a maintenance pass becomes a report row, and how a store's counters
 * become a status. Both functions under test return plain values, so each test is a table of
 * inputs and expected fields. The rows sit on the edges: a size equal to a threshold and one byte
 * to either side, durations just under a millisecond, and numbers near the 64-bit limit. Backoff
 * is computed against a fixed clock, except in one final check that reads the real one.
 */
#include "durable/maintenance.h"

#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace maintenance_test {

using namespace std::chrono_literals;
using O = MaintenanceOutcome;

TEST(MaintenanceReport, OneRowPerOutcome) {
  struct Case {
    MaintenanceOutcome outcome;
    const char* slug;
    const char* detail;
    uint64_t tail_replayed;
  };
  // Only a compacted outcome carries a replay count; the others must report 0. The last row makes
  // sure that the largest 64-bit value prints unsigned.
  const Case cases[] = {
      {O::Compacted{12}, "compacted", "", 12},
      {O::BelowThreshold{4096}, "below-threshold",
       "4096 bytes \u2264 threshold", 0},
      {O::DeferredPin{5}, "deferred-pin", "min pinned generation 5", 0},
      {O::BackingOff{3, 1500}, "backing-off",
       "3 consecutive failure(s); retry in 1500 ms", 0},
      {O::AlreadyRunning{}, "already-running", "", 0},
      {O::Failed{"shadow_page_mmap_kv I/O: disk full"}, "failed",
       "shadow_page_mmap_kv I/O: disk full", 0},
      {O::BelowThreshold{18446744073709551615u}, "below-threshold",
       "18446744073709551615 bytes \u2264 threshold", 0},
  };
  for (const Case& c : cases) {
    MaintenanceReport row =
        make_maintenance_report("uuid_to_int", c.outcome, 9000, 4096, 1500ms);
    EXPECT_EQ(row.store, "uuid_to_int");
    EXPECT_EQ(row.outcome, c.slug);
    EXPECT_EQ(row.detail, c.detail) << c.slug;
    EXPECT_EQ(row.tail_replayed, c.tail_replayed) << c.slug;
    EXPECT_EQ(row.before_bytes, 9000u);
    EXPECT_EQ(row.after_bytes, 4096u);
    EXPECT_EQ(row.duration_ms, 1500u);
  }
}

TEST(MaintenanceReport, DurationIsTruncatedToWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds duration;
    uint64_t ms;
  };
  // Fractions are dropped, not rounded, so 999999 ns gives 0. A negative duration becomes 0
  // instead of wrapping to a huge unsigned number.
  const Case cases[] = {
      {2s + 999'999ns, 2000},   {999'999ns, 0}, {1ms, 1},
      {3s + 1'999'999ns, 3001}, {-5ms, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        make_maintenance_report("s", O::AlreadyRunning{}, 0, 0, c.duration)
            .duration_ms,
        c.ms)
        << c.duration.count();
  }
}

TEST(MaintenanceStatus, ThresholdEdgesAndUrgency) {
  constexpr uint64_t T = 4'194'304;
  struct Case {
    uint64_t delta;
    uint32_t failures;
    uint64_t debt;
    bool over, latched, brake;
    MaintenanceUrgency urgency;
  };
  using U = MaintenanceUrgency;
  // Being over the threshold is strict, so a delta equal to it leaves no debt. Urgency rises at
  // exactly 2 and 8 times the threshold, and three failures in a row latch. The brake needs both 8
  // times the threshold and the latch: with three failures, one byte less leaves it off.
  const Case cases[] = {
      {0, 0, 0, false, false, false, U::kNormal},
      {T, 0, 0, false, false, false, U::kNormal},
      {T + 1, 0, 1, true, false, false, U::kNormal},
      {2 * T - 1, 0, T - 1, true, false, false, U::kNormal},
      {2 * T, 0, T, true, false, false, U::kHighWater},
      {8 * T - 1, 0, 7 * T - 1, true, false, false, U::kHighWater},
      {8 * T, 0, 7 * T, true, false, false, U::kCeiling},
      {8 * T, 2, 7 * T, true, false, false, U::kCeiling},
      {8 * T, 3, 7 * T, true, true, true, U::kCeiling},
      {8 * T - 1, 3, 7 * T - 1, true, true, false, U::kHighWater},
      {0, 7, 0, false, true, false, U::kNormal},
  };
  for (const Case& c : cases) {
    // The braces hold the delta size, the retry deadline in milliseconds, the failure count and
    // the code of the last outcome.
    MaintenanceStatus s = compute_maintenance_status(
        "verb-endpoints", {c.delta, 0, c.failures, 1}, T);
    EXPECT_EQ(s.store, "verb-endpoints");
    EXPECT_EQ(s.delta_bytes, c.delta);
    EXPECT_EQ(s.threshold_bytes, T);
    EXPECT_EQ(s.debt_bytes, c.debt) << c.delta;
    EXPECT_EQ(s.over_threshold, c.over) << c.delta;
    EXPECT_EQ(s.consecutive_failures, c.failures);
    EXPECT_EQ(s.maintenance_latched, c.latched) << c.failures;
    EXPECT_EQ(s.brake_engaged, c.brake) << c.delta << "/" << c.failures;
    EXPECT_EQ(s.urgency, c.urgency) << c.delta;
    EXPECT_EQ(s.arena_reserved_bytes, 0u);
    EXPECT_EQ(s.arena_needed_bytes, 0u);
  }
}

TEST(MaintenanceStatus, MultiplesOfAHugeThresholdDoNotWrap) {
  // Eight times this value wraps to 0, and a plain comparison would then report the ceiling and,
  // with five failures, engage the brake.
  const uint64_t T = uint64_t{1} << 62;  // 8 x T overflows 64 bits
  MaintenanceStatus s = compute_maintenance_status("s", {T + 5, 0, 5, 0}, T);
  EXPECT_EQ(s.urgency, MaintenanceUrgency::kNormal);
  EXPECT_FALSE(s.brake_engaged);
  EXPECT_EQ(s.debt_bytes, 5u);
}

TEST(MaintenanceStatus, LastOutcomeCodes) {
  using P = MaintenancePassOutcome;
  // Codes outside 0 to 3 must read as kNever, so an unknown byte does not pass for a real outcome.
  const std::pair<uint8_t, P> cases[] = {
      {0, P::kNever},       {1, P::kCompleted}, {2, P::kFailed},
      {3, P::kDeferredPin}, {4, P::kNever},     {255, P::kNever},
  };
  for (auto [code, want] : cases) {
    EXPECT_EQ(
        compute_maintenance_status("s", {0, 0, 0, code}, 1).last_pass_outcome,
        want)
        << int(code);
  }
}

TEST(MaintenanceStatus, BackoffRemainingReadsTheGivenClock) {
  const WallTime now{1'700'000'000, 0};
  struct Case {
    uint64_t deadline_ms;
    WallTime now;
    uint64_t remaining;
  };
  // The clock is given as seconds and nanoseconds and cut to whole milliseconds before the
  // subtraction, so 999000 ns still leaves 1500 while 1000000 ns leaves 1499. A clock before the
  // epoch counts as 0, leaving the full 4000.
  const Case cases[] = {
      {0, now, 0},  // no retry pending
      {1'700'000'001'500, now, 1500},
      {1'700'000'000'000, now, 0},                          // deadline reached
      {1'699'999'999'000, now, 0},                          // passed
      {1'700'000'001'500, {1'700'000'000, 999'000}, 1500},  // whole ms of now
      {1'700'000'001'500, {1'700'000'000, 1'000'000}, 1499},
      {4000, {-1, 0}, 4000},  // clock before the epoch
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        compute_maintenance_status("s", {0, c.deadline_ms, 1, 2}, 1, c.now)
            .backoff_remaining_ms,
        c.remaining)
        << c.deadline_ms;
  }
  // Without an injected clock the real one is read.
  const uint64_t far = 1ull << 62;
  EXPECT_GT(
      compute_maintenance_status("s", {0, far, 1, 2}, 1).backoff_remaining_ms,
      far - 10'000'000'000'000ull);
}

}  // namespace maintenance_test
}  // namespace
}  // namespace tavrin::durable
