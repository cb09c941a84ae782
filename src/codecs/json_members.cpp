/*
 * Looks up object members by name and expected kind and returns their values as C++ types. The
 * lookups by name go through member_of_kind, so an absent member, a member of another kind and a
 * parent that is not an object all come back as nullopt. uint64_value takes the value's node
 * directly instead.
 */
#include "codecs/json_members.h"

#include <charconv>

#include "codecs/json_number.h"

namespace tavrin::codecs {

using Kind = JsonDocument::Kind;
using Node = JsonDocument::Node;

Node member_of_kind(const JsonDocument& doc, Node object, std::string_view name,
                    Kind kind) {
  // find requires an object, so other kinds are turned away first.
  if (doc.kind(object) != Kind::kObject) return JsonDocument::kNoNode;
  const Node n = doc.find(object, name);
  // Only the last of a repeated name counts: {"a":1,"a":"x"} has no number member a.
  return n != JsonDocument::kNoNode && doc.kind(n) == kind
             ? n
             : JsonDocument::kNoNode;
}

double number_value(const JsonDocument& doc, Node n) {
  double value = 0;
  json_number_to_double(doc.text(n), &value);  // the parser refused overflow
  return value;
}

std::optional<uint64_t> uint64_value(const JsonDocument& doc, Node n) {
  if (doc.kind(n) != Kind::kNumber) return std::nullopt;
  const std::string_view token = doc.text(n);
  // Leaves only digits, so -5, 1.0 and 1e3 are refused; the check after the conversion catches
  // values above 2^64-1.
  if (token.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] =
      std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size())
    return std::nullopt;
  return value;
}

std::optional<double> number_member(const JsonDocument& doc, Node object,
                                    std::string_view name) {
  const Node n = member_of_kind(doc, object, name, Kind::kNumber);
  if (n == JsonDocument::kNoNode) return std::nullopt;
  return number_value(doc, n);
}

std::optional<std::string_view> string_member(const JsonDocument& doc,
                                              Node object,
                                              std::string_view name) {
  const Node n = member_of_kind(doc, object, name, Kind::kString);
  if (n == JsonDocument::kNoNode) return std::nullopt;
  // A view into the source text or the document, so both must outlive it.
  return doc.text(n);
}

std::optional<bool> bool_member(const JsonDocument& doc, Node object,
                                std::string_view name) {
  const Node n = member_of_kind(doc, object, name, Kind::kBool);
  if (n == JsonDocument::kNoNode) return std::nullopt;
  return doc.boolean(n);
}

}  // namespace tavrin::codecs
