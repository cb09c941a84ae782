// Ranges over an ISO date-time field run in time order: bucket texts of
// different lengths (before and after 2001-09-09, before 1970), buckets a
// bound shares with a value, and the keys a date-time range never takes in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "durable/uuid_text.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "metadata_index/filter.h"
#include "metadata_index/index_test_base.h"
#include "metadata_index/value_reads.h"
#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace date_time_range_test {

using Strings = std::vector<std::string>;

std::string U(uint64_t n) {
  return durable::format_uuid(id_mapping::mapper_testing::uuid(n));
}

// A date-time and the milliseconds since 1970 it stands for.
struct Instant {
  const char* text;
  int64_t ms;
};

// Entity i + 1 holds kValues[i] under "at"; ms 2001-09-09T01:46:40Z is the
// first 13-digit millisecond count.
constexpr Instant kValues[] = {
    {"1900-01-01T00:00:00Z", -2208988800000},
    {"1969-07-20T20:17:40Z", -14182940000},
    {"1969-12-31T23:00:00.500Z", -3600000},
    {"1970-01-01T00:00:00Z", 0},
    {"1999-12-31T23:59:59Z", 946684799000},
    {"2001-09-09T01:45:00Z", 999999900000},
    {"2001-09-09T01:47:00+02:00", 1000000020000},
    {"2024-01-15T10:30:05Z", 1705314605000},
    {"2025-06-01T00:00:00Z", 1748736000000},
};
constexpr int kDated = sizeof kValues / sizeof kValues[0];
constexpr int64_t kWidth = 60000;  // the index's default bucket width

int64_t bucket(int64_t ms) {
  const int64_t q = ms / kWidth;
  return (ms % kWidth < 0 ? q - 1 : q) * kWidth;
}

class DateTimeRanges : public IndexTestBase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_index());
    for (int i = 0; i < kDated; ++i)
      add(i + 1, std::string("\"") + kValues[i].text + "\"");
    add(kDated + 1, "\"n/a\"");          // a string that is no date-time
    add(kDated + 2, "1705314600000");    // a number, not a string
  }
  void add(int n, const std::string& at_json) {
    auto r = index_->add_to_index(U(n), "{\"at\":" + at_json + "}",
                                  std::nullopt);
    ASSERT_TRUE(r.is_ok()) << r.error().message();
  }
};

struct Bound {
  const char* text;
  int64_t ms;
  bool included;
};

struct Case {
  std::optional<Bound> lo, hi;
};

// The dated entities whose bucket lies between the bounds' buckets.
Strings brute_force(const Case& c) {
  Strings out;
  for (int i = 0; i < kDated; ++i) {
    const int64_t b = bucket(kValues[i].ms);
    if (c.lo && (b < bucket(c.lo->ms) || (b == bucket(c.lo->ms) && !c.lo->included)))
      continue;
    if (c.hi && (b > bucket(c.hi->ms) || (b == bucket(c.hi->ms) && !c.hi->included)))
      continue;
    out.push_back(U(i + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Strings sorted(const durable::UuidTextList& list) {
  Strings out = list.to_strings();
  std::sort(out.begin(), out.end());
  return out;
}

std::string filter_of(const Case& c) {
  std::string f = "{\"at\":{";
  if (c.lo)
    f += std::string("\"") + (c.lo->included ? "gte" : "gt") + "\":\"" +
         c.lo->text + "\"";
  if (c.hi)
    f += std::string(c.lo ? "," : "") + "\"" + (c.hi->included ? "lte" : "lt") +
         "\":\"" + c.hi->text + "\"";
  return f + "}}";
}

TEST_F(DateTimeRanges, FiltersAndRangeReadsFollowTimeOrder) {
  const Bound y1999{"1999-01-01T00:00:00Z", 915148800000, true};
  const Bound end2025{"2025-12-31T00:00:00Z", 1767139200000, false};
  const Bound y1800{"1800-01-01T00:00:00Z", -5364662400000, true};
  const Bound y1960{"1960-01-01T00:00:00Z", -315619200000, true};
  const Bound epoch{"1970-01-01T00:00:00Z", 0, false};
  const Bound edge12{"2001-09-09T01:46:00Z", 999999960000, true};
  // Bounds sharing the bucket of entity 8 (10:30:05).
  const Bound same{"2024-01-15T10:30:45Z", 1705314645000, true};
  const Bound same_out{"2024-01-15T10:30:45Z", 1705314645000, false};
  const Bound minute{"2024-01-15T10:30:00Z", 1705314600000, true};
  const Bound y2020{"2020-01-01T00:00:00Z", 1577836800000, true};
  const Case cases[] = {
      {y1999, end2025},                  // 12 digits to 13 digits
      {y1800, std::nullopt},             // everything dated
      {std::nullopt, edge12},            // before 1970 comes first
      {edge12, std::nullopt},
      {Bound{edge12.text, edge12.ms, false}, std::nullopt},
      {y1960, epoch},                    // wrapped buckets only
      {y1800, Bound{epoch.text, 0, true}},
      {same, std::nullopt},              // equal bucket, included
      {same_out, std::nullopt},          // equal bucket, excluded
      {minute, same},
      {y2020, same_out},
      {Bound{end2025.text, end2025.ms, true}, std::nullopt},  // nothing
  };
  for (const Case& c : cases) {
    const std::string f = filter_of(c);
    const Strings want = brute_force(c);
    auto got = get_ids_for_filter(*index_, f, std::nullopt, std::nullopt,
                                  std::nullopt);
    ASSERT_TRUE(got.is_ok()) << f << ": " << got.error().message();
    EXPECT_EQ(sorted(*got), want) << f;
    // The same range through getIdsForRange, bounds as JSON text.
    std::optional<std::string> lo, hi;
    if (c.lo) lo = std::string("\"") + c.lo->text + "\"";
    if (c.hi) hi = std::string("\"") + c.hi->text + "\"";
    EXPECT_EQ(sorted(get_ids_for_range(*index_, "at", lo, hi,
                                       c.lo && c.lo->included,
                                       c.hi && c.hi->included)),
              want)
        << f;
  }
  EXPECT_FALSE(brute_force(cases[0]).empty());
}

TEST_F(DateTimeRanges, BetweenAndUnquotedBoundsAreDateTimes) {
  // "between" includes both ends; a bound text that is not JSON is read as
  // the string it spells.
  const Case c{Bound{"1969-01-01T00:00:00Z", -31536000000, true},
               Bound{"2001-09-09T01:47:00Z", 1000000020000, true}};
  const Strings want = brute_force(c);
  auto got = get_ids_for_filter(
      *index_,
      "{\"at\":{\"between\":[\"1969-01-01T00:00:00Z\","
      "\"2001-09-09T01:47:00Z\"]}}",
      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(got.is_ok()) << got.error().message();
  EXPECT_EQ(sorted(*got), want);
  EXPECT_EQ(sorted(get_ids_for_range(*index_, "at", "1969-01-01T00:00:00Z",
                                     "2001-09-09T01:47:00Z", true, true)),
            want);
  EXPECT_EQ(want.size(), 6u);
}

TEST_F(DateTimeRanges, OtherBoundsKeepTheirOwnOrder) {
  // A string bound that is no date-time still compares by text (and "n/a"
  // lies above every digit text); a number bound takes in number keys only.
  auto text = get_ids_for_filter(*index_, "{\"at\":{\"gte\":\"a\"}}",
                                 std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(text.is_ok());
  EXPECT_EQ(sorted(*text), Strings{U(kDated + 1)});
  auto number = get_ids_for_filter(*index_, "{\"at\":{\"gte\":1}}",
                                   std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(number.is_ok());
  EXPECT_EQ(sorted(*number), Strings{U(kDated + 2)});
}

}  // namespace date_time_range_test
}  // namespace
}  // namespace tavrin::metadata_index
