// Value normalisation: how a JSON value becomes the text of its value key
// (metadata_index/value_key.h), so that every writer and every reader of
// postings meets the same bytes. Pure functions: no state, never fail.
//
//   null, true, false     "__NULL__", "__TRUE__", "__FALSE__"
//   a number              its time bucket when it lies in a timestamp window
//                         (seconds or milliseconds, years 2000 to 2100),
//                         else the JavaScript Number text
//   an ISO date-time      milliseconds since 1970, floored to the width
//   another string        lower-cased, trimmed of White_Space; hashed when
//                         longer than 100 UTF-16 code units
//   an array              its elements' texts joined by ",", hashed when
//                         longer than 100 UTF-16 code units
//   an object             the hash of its compact, member-sorted JSON text
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/json_document.h"
#include "common/status.h"

namespace tavrin::metadata_index {

inline constexpr std::string_view kNullText = "__NULL__";
inline constexpr std::string_view kTrueText = "__TRUE__";
inline constexpr std::string_view kFalseText = "__FALSE__";
inline constexpr std::string_view kHashPrefix = "__HASH_";
// The pseudo-field of word hashes, whose numbers are never bucketed.
inline constexpr std::string_view kWordsField = "__words__";

// Timestamp windows, both ends included: 2000-01-01 to 2100-01-01 UTC.
inline constexpr double kSecondsWindowLow = 946684800.0;
inline constexpr double kSecondsWindowHigh = 4102444800.0;
inline constexpr double kMillisWindowLow = 946684800000.0;
inline constexpr double kMillisWindowHigh = 4102444800000.0;
// Longest text (in UTF-16 code units) kept as it is; longer ones are hashed.
inline constexpr size_t kMaxUnhashedUnits = 100;
// The bucket width an index uses unless configured otherwise (one minute).
inline constexpr uint64_t kDefaultTimestampPrecisionMs = 60000;

// The normalised text of value `n` of `doc`. `field` is the value's field
// address (none outside an index); `width` the bucket width in
// milliseconds (applied unchanged to seconds timestamps). Width 0 gives "0"
// for every value in a timestamp window and for every ISO date-time.
std::string normalize_value(const codecs::JsonDocument& doc,
                            codecs::JsonDocument::Node n,
                            std::optional<std::string_view> field,
                            uint64_t width);

// normalize_value of the one JSON value in `json` (white space around it
// allowed), with no field and the default width of 60000, as the JavaScript
// side computes value texts. Refused when the text is not one JSON value:
// "Invalid value JSON: <the reader's description>" (invalid_argument).
Result<std::string> normalize_value_json(std::string_view json);

// The number rule alone: the bucket of `x` when it lies in a timestamp
// window and `field` is not exactly "__words__", else its JavaScript Number
// text.
std::string normalize_number(double x, std::optional<std::string_view> field,
                             uint64_t width);

// The string rule alone (date-time, or lower-case, trim and hash).
std::string normalize_string(std::string_view s, uint64_t width);

// The milliseconds of an ISO date-time prefix "YYYY-MM-DDTHH:MM:SS" (bytes
// 0 to 18, capital T, fields in range, the day not checked against its
// month, everything after byte 18 ignored, taken as UTC), wrapped to an
// unsigned 64-bit number (dates before 1970 wrap around); none when `s`
// does not begin with one.
std::optional<uint64_t> iso_date_time_millis(std::string_view s);

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar: (1970,1,1) -> 0, (2000,1,1) -> 10957. REQUIRES: 1 <= month <= 12.
int64_t days_from_civil(uint32_t year, uint32_t month, uint32_t day);

// "__HASH_" and the base-36 digits of |h|, h the Java-style string hash of
// `text` (h = 31 h + unit over its UTF-16 code units, signed 32-bit
// wrapping): "abc" -> "__HASH_22ci", "" -> "__HASH_0".
std::string value_hash(std::string_view text);

}  // namespace tavrin::metadata_index
