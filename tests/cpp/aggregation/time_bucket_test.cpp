/*
 * Pins down how a millisecond timestamp becomes a bucket label and how a parsed number becomes
 * such a timestamp. Most cases pass a timestamp and a TimeWindow to time_bucket_text and compare
 * the label with a fixed string; the far-date case builds its label from civil_from_days instead.
 * The last test feeds timestamp_of directly. Edge cases dominate: year ends, widths that wrap in
 * 64 bits, and numbers outside the unsigned range.
 */
#include "aggregation/group_key/time_bucket.h"

#include <gtest/gtest.h>

#include <random>

#include "common/civil_date.h"

namespace tavrin::aggregation {
namespace {
namespace time_bucket_test {

constexpr uint64_t kExample = 1709622489123;  // 2024-03-05T07:08:09.123Z

// The calendar kinds are built with seconds left at 0; the cases pass a width only with kSeconds.
TimeWindow window(WindowKind kind, uint64_t seconds = 0) {
  return TimeWindow{kind, seconds};
}

TEST(TimeBucket, EveryWindowOfOneTimestamp) {
  const struct {
    TimeWindow window;
    const char* text;
  } cases[] = {
      {window(WindowKind::kHour), "2024-03-05T07"},
      {window(WindowKind::kDay), "2024-03-05"},
      {window(WindowKind::kWeek), "2024-W10"},
      {window(WindowKind::kMonth), "2024-03"},
      {window(WindowKind::kQuarter), "2024-Q1"},
      {window(WindowKind::kYear), "2024"},
      {window(WindowKind::kSeconds, 900), "2024-03-05T07:00:00.000Z"},
      {window(WindowKind::kSeconds, 3600), "2024-03-05T07:00:00.000Z"},
      {window(WindowKind::kSeconds, 1), "2024-03-05T07:08:09.000Z"},
      {window(WindowKind::kSeconds, 0), "__null__"},
      // 2^61 seconds: the width in milliseconds wraps to 0.
      {window(WindowKind::kSeconds, uint64_t{1} << 61), "__null__"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(time_bucket_text(kExample, c.window), c.text);
}

// An ISO week belongs to the year that holds its Thursday. 2021-01-01 is a Friday whose Thursday
// is 2020-12-31, hence 2020-W53, while Monday 2019-12-30 already counts as 2020-W01.
TEST(TimeBucket, IsoWeeksAtYearEdges) {
  const struct {
    int64_t y, m, d;
    const char* week;
  } cases[] = {
      {2021, 1, 1, "2020-W53"},  {2019, 12, 30, "2020-W01"},
      {2020, 12, 31, "2020-W53"}, {2021, 1, 4, "2021-W01"},
      {2016, 1, 3, "2015-W53"},  {2018, 12, 31, "2019-W01"},
      {1970, 1, 1, "1970-W01"},  {2024, 12, 29, "2024-W52"},
  };
  for (const auto& c : cases) {
    const uint64_t day_start =
        static_cast<uint64_t>(days_from_civil(c.y, c.m, c.d)) * 86400000;
    // The first and last millisecond of the day must share a label.
    for (uint64_t t : {day_start, day_start + 86399999})
      EXPECT_EQ(time_bucket_text(t, window(WindowKind::kWeek)), c.week)
          << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(TimeBucket, SecondsBucketsStartAtMultiplesOfTheWidth) {
  // A width whose milliseconds wrap: the start is not a whole second.
  const uint64_t seconds = (uint64_t{1} << 61) + 1;  // width wraps to 1000
  // 2^61 * 1000 is a multiple of 2^64, so 1000 ms remain and only the 123 ms are cut off.
  EXPECT_EQ(time_bucket_text(kExample, window(WindowKind::kSeconds, seconds)),
            "2024-03-05T07:08:09.000Z");
  const uint64_t odd = 18446744073709552;  // 2^64 / 1000 rounded up
  ASSERT_EQ(odd * 1000, 384u);               // 2^64 + 384 wraps to 384
  // The example is 291 ms past a multiple of 384, and 09.123 minus 0.291 is 08.832.
  EXPECT_EQ(time_bucket_text(kExample, window(WindowKind::kSeconds, odd)),
            "2024-03-05T07:08:08.832Z");
}

TEST(TimeBucket, FarTimestampsKeepSixtyFourBitDays) {
  // Beyond 2^31 days after the epoch (year 5,881,580 and on).
  const uint64_t t = (uint64_t{1} << 31) * 86400000 + 3600000;
  const CivilDate d = civil_from_days(int64_t{1} << 31);
  const std::string day = std::to_string(d.year) + "-" +
                          (d.month < 10 ? "0" : "") + std::to_string(d.month) +
                          "-" + (d.day < 10 ? "0" : "") + std::to_string(d.day);
  EXPECT_EQ(time_bucket_text(t, window(WindowKind::kDay)), day);
  EXPECT_EQ(time_bucket_text(t, window(WindowKind::kHour)), day + "T01");
  EXPECT_EQ(time_bucket_text(UINT64_MAX, window(WindowKind::kYear)), "584556019");
}

TEST(TimeBucket, TimestampsOfNumbers) {
  // Unsigned cases are decided by the magnitude and float cases by the value, as the mismatched
  // other field shows.
  auto num = [](NumberValue::Kind kind, uint64_t magnitude, double value) {
    return NumberValue{kind, magnitude, value};
  };
  using K = NumberValue::Kind;
  EXPECT_EQ(timestamp_of(num(K::kUnsigned, UINT64_MAX, 1.8e19)), UINT64_MAX);
  EXPECT_EQ(timestamp_of(num(K::kNegative, 5, -5)), 0u);
  EXPECT_EQ(timestamp_of(num(K::kFloat, 0, 1709622489123.9)), kExample);
  EXPECT_EQ(timestamp_of(num(K::kFloat, 0, -0.5)), 0u);
  EXPECT_EQ(timestamp_of(num(K::kFloat, 0, std::nan(""))), 0u);
  EXPECT_EQ(timestamp_of(num(K::kFloat, 0, 1e30)), UINT64_MAX);
  // This is 2^64, the first double past the range. Converting it straight to uint64_t is undefined
  // in C++, so the expected result is a clamp.
  EXPECT_EQ(timestamp_of(num(K::kFloat, 0, 18446744073709551616.0)),
            UINT64_MAX);
}

}  // namespace time_bucket_test
}  // namespace
}  // namespace tavrin::aggregation
