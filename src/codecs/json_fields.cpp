/*
 * Reads a number token as an unsigned 64-bit integer and words the type of a value for error
 * messages.
 */
#include "codecs/json_fields.h"

#include <charconv>

#include "codecs/json_number.h"

namespace tavrin::codecs {

using Kind = JsonDocument::Kind;

std::optional<uint64_t> json_u64(const JsonDocument& doc,
                                 JsonDocument::Node n) {
  if (doc.kind(n) != Kind::kNumber) return std::nullopt;
  const std::string_view t = doc.text(n);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole token must be consumed: 1.5 stops at the point and -1 at the sign, while
  // 18446744073709551616 overflows; each gives nullopt.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string describe_json_value(const JsonDocument& doc, JsonDocument::Node n) {
  switch (doc.kind(n)) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return doc.boolean(n) ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber: {
      const std::string_view t = doc.text(n);
      // Decided by spelling, not by value: 1e2 and 1.0 count as floating point.
      const bool integer = t.find_first_of(".eE") == std::string_view::npos;
      return (integer ? "integer `" : "floating point `") +
             number_token_text(t) + "`";
    }
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

}  // namespace tavrin::codecs
