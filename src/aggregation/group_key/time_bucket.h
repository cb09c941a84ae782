// Time buckets of group keys: a millisecond timestamp cut by a TimeWindow
// into a UTC calendar text (hours, days, ISO 8601 weeks, months, quarters,
// years) or a fixed-width bucket of seconds.
#pragma once

#include <cstdint>
#include <string>

#include "aggregation/definition/aggregate_definition.h"
#include "aggregation/view/json_view.h"

namespace tavrin::aggregation {

// The text that stands for a missing or unusable key value.
inline constexpr std::string_view kNullKey = "__null__";

// Appends the bucket text of timestamp `t` (milliseconds since the Unix
// epoch): "2024-03-05T07" (hour), "2024-03-05" (day), "2024-W10" (week),
// "2024-03" (month), "2024-Q1" (quarter), "2024" (year), or the bucket
// start "2024-03-05T07:00:00.000Z" for a width of seconds. A width whose
// milliseconds are 0 modulo 2^64 (0 seconds) has no buckets: kNullKey.
void append_time_bucket(std::string* out, uint64_t t, const TimeWindow& window);
std::string time_bucket_text(uint64_t t, const TimeWindow& window);

// The timestamp a JSON number gives: a non-negative integer as it is, a
// negative one 0; a float cut toward zero, with negative values and NaN
// giving 0 and values of 2^64 or more 2^64 - 1.
uint64_t timestamp_of(const NumberValue& n);

}  // namespace tavrin::aggregation
