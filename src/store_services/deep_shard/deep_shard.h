// The deep-shard layout: where an entity's record lies in a directory tree
// keyed by its UUID, one or three directory levels deep. Pure computations
// on text; nothing here touches the file system. Thread-safe.
//
//   UUID 3FA85F64-57A7-45B2-B3FC-2C963F66AFA6
//   normalised   3fa85f6457a745b2b3fc2c963f66afa6
//   depth two    prefix 3f         path 3f/3fa85f64...
//   depth three  prefix 3f/a8/5f   path 3f/a8/5f/3fa85f64...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/status.h"

namespace tavrin::store_services {

// The depth of the layout; the value is its number.
enum class ShardDepth : uint8_t {
  kTwo = 2,    // one level of 2 hex characters: 256 buckets
  kThree = 3,  // three levels of 2: 16,777,216 buckets
};

// 2 and 3 are depths; every other number is not.
std::optional<ShardDepth> shard_depth_from_number(uint32_t number);
inline uint32_t shard_depth_number(ShardDepth d) {
  return static_cast<uint32_t>(d);
}
// "Two" or "Three", as messages show a depth.
const char* shard_depth_display(ShardDepth d);
// "two" or "three", as documents write a depth.
const char* shard_depth_json(ShardDepth d);

// Hex characters of the prefix (2 or 6, not counting separators) and
// buckets at a depth number; 0 for a number that is no depth.
uint32_t shard_prefix_length(uint32_t depth_number);
uint32_t shard_bucket_count(uint32_t depth_number);

struct LayoutErrorTraits {
  enum class Kind : uint8_t {
    kEmpty = 0,   // nothing left after trimming white space
    kLength = 1,  // not 32 bytes once hyphens are dropped: the byte length
    kNonHex = 2,  // 32 bytes, but a character is no hexadecimal digit: the
                  // first such character quoted, its index in characters
  };
  static constexpr ErrorText<Kind> kTexts[] = {
      {Kind::kEmpty, StatusCode::kInvalidArgument, "layout: UUID is required"},
      {Kind::kLength, StatusCode::kInvalidArgument,
       "layout: invalid UUID length (expected 32 hex chars, got {0})"},
      {Kind::kNonHex, StatusCode::kInvalidArgument,
       "layout: invalid UUID \u2014 non-hex character {0} at position {1}"},
  };
};

// Why a text is not a UUID.
using LayoutError = Error<LayoutErrorTraits>;

// A normalised UUID: 32 characters 0-9 and a-f.
using UuidHex = std::array<char, 32>;

// Normalises `text`: trims Unicode White_Space at both ends, drops every
// "-", lowers ASCII capitals, then requires 32 bytes that are all
// hexadecimal digits. `text` is UTF-8 (an ill-formed sequence counts as
// one character U+FFFD).
Result<UuidHex, LayoutError> normalize_uuid_hex(std::string_view text);
Result<std::string, LayoutError> normalize_uuid(std::string_view text);

// The prefix of a normalised UUID: "3f" or "3f/a8/5f".
std::string shard_prefix_of(const UuidHex& uuid, ShardDepth depth);
// normalize_uuid(), then the prefix / the prefix, "/" and the whole UUID.
Result<std::string, LayoutError> shard_prefix(std::string_view text,
                                              ShardDepth depth);
Result<std::string, LayoutError> layout_path(std::string_view text,
                                             ShardDepth depth);

// The layout functions as JavaScript calls them, with a depth number that
// is checked before the text; messages start "deep_shard: ".
Result<std::string> deep_shard_normalize_uuid(std::string_view text);
Result<std::string> deep_shard_prefix(std::string_view text,
                                      uint32_t depth_number);
Result<std::string> deep_shard_layout_path(std::string_view text,
                                           uint32_t depth_number);

// A character as messages quote it: between single quotes, with \0 \t \r
// \n \' \\ escaped, and a character that is not printable or that extends
// a grapheme as \u{hex}: 'g', 'é', '\t', '\u{a0}', '\u{301}'.
std::string quote_character(char32_t c);

}  // namespace tavrin::store_services
