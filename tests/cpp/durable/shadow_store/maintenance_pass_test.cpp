/*
 * Checks three parts of the maintenance pass: the size check that admits it, the text of its
 * durations, and the atomic flag that keeps passes from overlapping.
 */
#include "durable/shadow_store/maintenance_pass.h"

#include <gtest/gtest.h>

namespace tavrin::durable::shadow_store {
namespace {
namespace maintenance_pass_test {

using std::chrono::nanoseconds;

TEST(ShadowPageMaintenance, ThresholdAdmitsOnlyAboveEightMebibytes) {
  EXPECT_FALSE(over_maintenance_threshold(4096));
  EXPECT_FALSE(over_maintenance_threshold(8388608));
  EXPECT_TRUE(over_maintenance_threshold(8388609));
}

// Fractions are cut to three digits, not rounded, and trailing zeros go: 2'000'999'999 ns is
// 2.000999999 s and reads 2s. Negative input reads as 0ns.
TEST(ShadowPageMaintenance, DurationsReadWithTheirUnit) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0ns"},
      {-5, "0ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {750'500, "750.5µs"},
      {12'000'000, "12ms"},
      {6'334'123, "6.334ms"},
      {1'500'000'000, "1.5s"},
      {2'000'999'999, "2s"},
      {120'000'000'000, "120s"},
      {300'250'000'000, "300.25s"},
  };
  for (auto [ns, text] : cases)
    EXPECT_EQ(format_duration(nanoseconds(ns)), text) << ns;
}

TEST(ShadowPageMaintenance, SingleFlightFlagIsOwnedByTheFirstPassOnly) {
  std::atomic<bool> running{false};
  {
    PassFlag first(running);
    EXPECT_TRUE(first.acquired());
    {
      // Its destructor must not clear a flag it failed to take, or a third pass could start beside
      // the first.
      PassFlag second(running);
      EXPECT_FALSE(second.acquired());
    }
    EXPECT_TRUE(running.load());  // the refused pass left it alone
  }
  EXPECT_FALSE(running.load());
}

}  // namespace maintenance_pass_test
}  // namespace
}  // namespace tavrin::durable::shadow_store
