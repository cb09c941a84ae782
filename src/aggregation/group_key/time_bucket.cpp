/*
 * Turns a millisecond timestamp into the text of the time bucket that holds it. Calendar windows
 * reduce the timestamp to a day number since 1970-01-01 and print parts of its civil date; a
 * window of seconds rounds the timestamp down to a multiple of the width and prints that instant
 * in full. Timestamps are unsigned, so instants before 1970 do not arise, and timestamp_of maps
 * JSON numbers into that range.
 */
#include "aggregation/group_key/time_bucket.h"

#include <charconv>
#include <cmath>

#include "common/civil_date.h"

namespace tavrin::aggregation {

namespace {

constexpr uint64_t kMsPerDay = 86400000;

void append_int(std::string* out, int64_t v) {
  // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  out->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// At least `width` digits, zero-padded. REQUIRES: v >= 0.
void append_padded(std::string* out, int64_t v, int width) {
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad)
    out->push_back('0');
  out->append(buf, end);
}

void append_date(std::string* out, const CivilDate& d) {
  append_int(out, d.year);
  out->push_back('-');
  append_padded(out, d.month, 2);
  out->push_back('-');
  append_padded(out, d.day, 2);
}

void append_iso_week(std::string* out, int64_t day) {
  const int64_t weekday = ((day + 3) % 7 + 7) % 7;  // Monday 0; day 0 Thursday
  // The Thursday of a week decides its ISO year. Day 19787 (2024-03-05) is a Tuesday, weekday 1,
  // so its Thursday is day 19789, 66 days after January 1: 66 / 7 + 1 gives week 10.
  const int64_t thursday = day - weekday + 3;
  const int64_t year = civil_from_days(thursday).year;
  const int64_t week = (thursday - days_from_civil(year, 1, 1)) / 7 + 1;
  append_int(out, year);
  out->append("-W");
  append_padded(out, week, 2);
}

void append_seconds_bucket(std::string* out, uint64_t t, uint64_t seconds) {
  const uint64_t width = seconds * 1000;  // modulo 2^64
  // A zero width would divide by zero below. Besides 0 seconds, multiples of 2^61 give it, as
  // their product with 1000 wraps to 0.
  if (width == 0) {
    out->append(kNullKey);
    return;
  }
  // With a width of 60 seconds, 125500 loses 125500 % 60000 = 5500 and starts at 120000, printed
  // as 00:02:00.000.
  const uint64_t start = t - t % width;
  const CivilDate d = civil_from_days(static_cast<int64_t>(start / kMsPerDay));
  const int64_t second = static_cast<int64_t>(start / 1000 % 86400);
  append_padded(out, d.year, 4);
  out->push_back('-');
  append_padded(out, d.month, 2);
  out->push_back('-');
  append_padded(out, d.day, 2);
  out->push_back('T');
  append_padded(out, second / 3600, 2);
  out->push_back(':');
  append_padded(out, second / 60 % 60, 2);
  out->push_back(':');
  append_padded(out, second % 60, 2);
  out->push_back('.');
  append_padded(out, static_cast<int64_t>(start % 1000), 3);
  out->push_back('Z');
}

}  // namespace

void append_time_bucket(std::string* out, uint64_t t,
                        const TimeWindow& window) {
  const auto day = static_cast<int64_t>(t / kMsPerDay);
  switch (window.kind) {
    case WindowKind::kHour: {
      append_date(out, civil_from_days(day));
      out->push_back('T');
      append_padded(out, static_cast<int64_t>(t / 1000 % 86400 / 3600), 2);
      return;
    }
    case WindowKind::kDay:
      append_date(out, civil_from_days(day));
      return;
    case WindowKind::kWeek:
      append_iso_week(out, day);
      return;
    case WindowKind::kMonth: {
      const CivilDate d = civil_from_days(day);
      append_int(out, d.year);
      out->push_back('-');
      append_padded(out, d.month, 2);
      return;
    }
    case WindowKind::kQuarter: {
      const CivilDate d = civil_from_days(day);
      append_int(out, d.year);
      out->append("-Q");
      append_int(out, (d.month - 1) / 3 + 1);
      return;
    }
    case WindowKind::kYear:
      append_int(out, civil_from_days(day).year);
      return;
    case WindowKind::kSeconds:
      append_seconds_bucket(out, t, window.seconds);
      return;
  }
}

std::string time_bucket_text(uint64_t t, const TimeWindow& window) {
  std::string out;
  append_time_bucket(&out, t, window);
  return out;
}

uint64_t timestamp_of(const NumberValue& n) {
  switch (n.kind) {
    case NumberValue::Kind::kUnsigned: return n.magnitude;
    case NumberValue::Kind::kNegative: return 0;
    case NumberValue::Kind::kFloat: break;
  }
  const double x = n.value;
  if (!(x > 0)) return 0;  // negative, zero or NaN
  // The cast below is defined only for values under 2^64, so larger ones and infinity stop here.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

}  // namespace tavrin::aggregation
