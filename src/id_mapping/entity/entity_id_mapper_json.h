// The two integer readings of the entity-id-mapper JSON document (format
// page docs/formats/entity_id_mapper_json.md), exposed for tests; the
// document itself is written and read by EntityIdMapperCore::to_json and
// EntityIdMapperCore::load_json (entity_id_mapper_json.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/json_document.h"
#include "common/error.h"
#include "common/status.h"

namespace tavrin::id_mapping {

using codecs::JsonDocument;

// The text rule, for "intToUuid" member names and string values: an
// optional single '+' and one or more decimal digits (leading zeros
// allowed), at most 2^64 - 1, read left to right. Failure: the message
// "could not parse \"<text>\" as u64: <reason>", reason one of
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
// The failure is an invalid_argument Status.
Result<uint64_t> parse_u64_text(std::string_view text);

// Why the integer rule refused a value.
struct JsonIntErrorTraits {
  enum class Kind : uint8_t {
    kInvalid = 0,   // the detail is the message
    kAboveU64 = 1,  // a whole number of 2^64 or more; the detail shows it
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kInvalid, StatusCode::kInvalidArgument, "{0}"},
      {Kind::kAboveU64, StatusCode::kInvalidArgument, "{0}"},
  };
};
using JsonIntError = Error<JsonIntErrorTraits>;

// The integer rule, for "nextId" and the values of "uuidToInt": a number
// written as an integer in [0, 2^64 - 1] exactly; another number when its
// double is whole and not negative (1.0 → 1, 1e3 → 1000); a string by the
// text rule. Failures: "non-integer numeric value <plain decimal>" for a
// negative or fractional number; "expected integer, got <debug rendering>"
// for null, booleans, arrays and objects; kAboveU64 for a whole number of
// 2^64 or more (written as an integer token: its digits as given; otherwise
// the plain decimal of its double), which would otherwise saturate.
Result<uint64_t, JsonIntError> json_value_to_u64(const JsonDocument& doc,
                                                 JsonDocument::Node value);

}  // namespace tavrin::id_mapping
