// Typed reading of the members of parsed JSON objects, for the decoders of
// the engine's small JSON documents: unsigned integers, descriptions of
// refused values, and the matching of members against a fixed list of field
// names (unknown names skipped, a known name given twice refused).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/json_document.h"

namespace tavrin::codecs {

// A number token of digits only (no sign, fraction or exponent) whose value
// fits 64 bits; nullopt for any other value.
std::optional<uint64_t> json_u64(const JsonDocument& doc,
                                 JsonDocument::Node n);

// What a value is, for type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string", "sequence" or "map".
std::string describe_json_value(const JsonDocument& doc, JsonDocument::Node n);

// `what` followed by the position of the last byte of value `n`.
inline std::string json_error_at(const JsonDocument& doc, JsonDocument::Node n,
                                 std::string what) {
  return what + doc.position_suffix(doc.source_end(n) - 1);
}

// The members of one object matched against its field names. Unknown names
// are skipped; a known name seen twice is a duplicate. `names` must outlive
// the object.
template <size_t N>
class JsonFields {
 public:
  JsonFields(const JsonDocument& doc, JsonDocument::Node object,
             const std::array<std::string_view, N>& names)
      : doc_(doc), object_(object), names_(names) {}

  // Calls fn(field index, value node) for each known member in document
  // order; fn returns an error text or nullopt. Stops at and returns the
  // first failure (of fn, or "duplicate field `x`" with its position).
  template <class Fn>
  std::optional<std::string> each(Fn&& fn) {
    std::optional<std::string> failure;
    doc_.for_each_child(object_, [&](JsonDocument::Node c) {
      if (failure) return;
      for (size_t i = 0; i < N; ++i) {
        if (doc_.name(c) != names_[i]) continue;
        if (seen_[i]) {
          failure = json_error_at(
              doc_, c, "duplicate field `" + std::string(names_[i]) + "`");
          return;
        }
        seen_[i] = true;
        failure = fn(i, c);
        return;
      }
    });
    return failure;
  }

  bool seen(size_t i) const { return seen_[i]; }

  // "missing field `x`" (positioned at the object's end) for the first of
  // the `required` fields not seen.
  std::optional<std::string> missing(std::initializer_list<size_t> required) {
    for (size_t i : required)
      if (!seen_[i])
        return json_error_at(
            doc_, object_, "missing field `" + std::string(names_[i]) + "`");
    return std::nullopt;
  }

 private:
  const JsonDocument& doc_;
  JsonDocument::Node object_;
  const std::array<std::string_view, N>& names_;
  std::array<bool, N> seen_{};
};

}  // namespace tavrin::codecs
