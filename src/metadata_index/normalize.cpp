/*
 * Reduces a JSON value to text by a switch on its kind: arrays recurse into their elements, and
 * numbers and strings go to rules that can also be called alone. Times are floored to a bucket,
 * while objects and overlong texts end in value_hash. The results become posting keys, so changing
 * a rule here stops new lookups from matching keys already stored.
 */
#include "metadata_index/normalize.h"

#include <charconv>
#include <cmath>

#include "codecs/js_number_text.h"
#include "codecs/json_number.h"
#include "codecs/json_writer.h"
#include "common/saturating.h"
#include "common/text.h"
#include "metadata_index/unicode_text.h"

namespace tavrin::metadata_index {

namespace {

using codecs::JsonDocument;
using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

// The largest 64-bit number has 20 digits, so the buffer suffices and the error code of to_chars
// needs no test.
std::string decimal(uint64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// NaN fails each comparison and so counts as outside. The windows do not overlap: the seconds end
// near 4.1e9, the milliseconds start near 9.5e11.
bool in_timestamp_window(double x) {
  return (x >= kSecondsWindowLow && x <= kSecondsWindowHigh) ||
         (x >= kMillisWindowLow && x <= kMillisWindowHigh);
}

// The text itself, or its hash when it has more than 100 UTF-16 code units.
std::string hash_if_long(std::string text) {
  // A text of at most 100 bytes has at most 100 units; one of more than
  // 400 bytes has more than 100 (a unit takes at most 3 bytes, a pair 4).
  if (text.size() <= kMaxUnhashedUnits) return text;
  // Units are counted only between 101 and 400 bytes: 150 bytes of two-byte letters are 75 units
  // and stay, 150 ASCII letters are hashed.
  if (text.size() > 4 * kMaxUnhashedUnits ||
      utf16_length(text) > kMaxUnhashedUnits)
    return value_hash(text);
  return text;
}

// REQUIRES: digits at `at` and `at + 1`; the shape check in iso_date_time_millis ensures it.
int two_digits(std::string_view s, size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

int64_t days_from_civil(uint32_t year, uint32_t month, uint32_t day) {
  // Years start on 1 March, which puts the leap day last. For 2000-01-01, y = 1999, era = 4, yoe =
  // 399, doy = 306 and doe = 146037, giving 584388 + 146037 - 719468 = 10957.
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division truncates towards zero, so a negative y is shifted first to get the floor: January of
  // year 0 has y = -1 and era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t m = month;
  const int64_t doy = (153 * (m <= 2 ? m + 9 : m - 3) + 2) / 5 +
                      static_cast<int64_t>(day) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<uint64_t> iso_date_time_millis(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  static constexpr char kShape[] = "DDDD-DD-DDTDD:DD:DD";
  for (size_t i = 0; i < 19; ++i) {
    const char want = kShape[i];
    const char c = s[i];
    // 'D' stands for a digit; other characters of the shape must match exactly.
    if (want == 'D' ? (c < '0' || c > '9') : c != want) return std::nullopt;
  }
  const uint32_t year = static_cast<uint32_t>(two_digits(s, 0) * 100 +
                                              two_digits(s, 2));
  const int month = two_digits(s, 5);
  const int day = two_digits(s, 8);
  const int hour = two_digits(s, 11);
  const int minute = two_digits(s, 14);
  const int second = two_digits(s, 17);
  // A refused text is not an error: normalize_string then treats it as an ordinary string.
  // February 30 passes and counts as two days after February 28.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  const int64_t days = days_from_civil(year, static_cast<uint32_t>(month),
                                       static_cast<uint32_t>(day));
  const int64_t ms =
      (days * 86400 + hour * 3600 + minute * 60 + second) * 1000;
  return static_cast<uint64_t>(ms);
}

std::string normalize_number(double x, std::optional<std::string_view> field,
                             uint64_t width) {
  // An absent field also differs from kWordsField, so numbers without a field are bucketed.
  if (field != kWordsField && in_timestamp_window(x)) {
    const double w = static_cast<double>(width);
    // With width 60000, 1700000000 becomes 28333 * 60000 = 1699980000. Width 0 gives infinity
    // times 0, a NaN, which saturates to 0.
    return decimal(saturating_u64_from_double(std::floor(x / w) * w));
  }
  return codecs::js_number_to_string(x);
}

std::string normalize_string(std::string_view s, uint64_t width) {
  // Tested on the raw text, before lower-casing would spoil the capital T; a leading space makes
  // it an ordinary string.
  if (std::optional<uint64_t> ms = iso_date_time_millis(s)) {
    // Width 0 puts every date-time in one bucket, as it does every number in
    // a timestamp window.
    if (width == 0) return "0";
    return decimal(*ms - *ms % width);
  }
  const std::string lowered = lower_case(s);
  // A view into `lowered`, which must outlive it. Length is measured after trimming, so outer
  // white space never causes a hash.
  const std::string_view trimmed = trim_white_space(lowered);
  if (trimmed.size() == lowered.size()) return hash_if_long(lowered);
  return hash_if_long(std::string(trimmed));
}

std::string normalize_value(const JsonDocument& doc, Node n,
                            std::optional<std::string_view> field,
                            uint64_t width) {
  switch (doc.kind(n)) {
    case Kind::kNull: return std::string(kNullText);
    case Kind::kBool:
      return std::string(doc.boolean(n) ? kTrueText : kFalseText);
    case Kind::kNumber: {
      double x = 0;
      codecs::json_number_to_double(doc.text(n), &x);  // parsed: never fails
      return normalize_number(x, field, width);
    }
    case Kind::kString: return normalize_string(doc.text(n), width);
    case Kind::kArray: {
      std::string joined;
      bool first = true;
      doc.for_each_child(n, [&](Node element) {
        if (!first) joined.push_back(',');
        first = false;
        // Elements are normalised before joining, so ["B",1] gives "b,1". Nesting leaves no trace:
        // [[1,2],3] and [1,2,3] both give "1,2,3".
        joined.append(normalize_value(doc, element, field, width));
      });
      return hash_if_long(std::move(joined));
    }
    case Kind::kObject: {
      std::string text;
      // Sorting makes objects that differ only in member order share one hash.
      codecs::append_sorted_json(&text, doc, n);
      return value_hash(text);
    }
  }
  return std::string(kNullText);
}

Result<std::string> normalize_value_json(std::string_view json) {
  auto doc = JsonDocument::parse(json);
  if (!doc)
    return Status::invalid_argument("Invalid value JSON: " +
                                    doc.error().message());
  // An index with another bucket width can store a different text for the same time.
  return normalize_value(*doc, doc->root(), std::nullopt,
                         kDefaultTimestampPrecisionMs);
}

std::string value_hash(std::string_view text) {
  uint32_t h = 0;  // wraps as the signed hash does
  for_each_utf16_unit(text, [&](uint16_t unit) { h = h * 31 + unit; });
  // |h| of the signed value, as an unsigned number.
  uint32_t m = static_cast<int32_t>(h) < 0 ? 0u - h : h;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The magnitude is at most 2^31, which takes six base-36 digits.
  char buf[8];
  char* p = buf + sizeof buf;
  // Digits come out lowest first, so the buffer fills from its end. "abc" hashes to 96354, giving
  // i, c, 2, 2. The body runs once even for 0, which yields "0".
  do {
    *--p = kDigits[m % 36];
    m /= 36;
  } while (m != 0);
  std::string out(kHashPrefix);
  out.append(p, buf + sizeof buf);
  return out;
}

}  // namespace tavrin::metadata_index
