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
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> json_u32(const JsonDocument& doc, JsonDocument::Node n,
                                 std::string* error) {
  const std::optional<uint64_t> v = json_u64(doc, n);
  if (!v) {
    *error = json_invalid_type(doc, n, "u32");
    return std::nullopt;
  }
  if (*v > UINT32_MAX) {
    *error = json_error_at(
        doc, n, "invalid value: integer `" + std::to_string(*v) +
                    "`, expected u32");
    return std::nullopt;
  }
  return static_cast<uint32_t>(*v);
}

using Node = JsonDocument::Node;

Node member_of_kind(const JsonDocument& doc, Node object, std::string_view name,
                    Kind kind) {
  if (doc.kind(object) != Kind::kObject) return JsonDocument::kNoNode;
  const Node n = doc.find(object, name);
  return n != JsonDocument::kNoNode && doc.kind(n) == kind
             ? n
             : JsonDocument::kNoNode;
}

double json_number_value(const JsonDocument& doc, Node n) {
  double value = 0;
  json_number_to_double(doc.text(n), &value);  // the parser refused overflow
  return value;
}

std::optional<double> number_member(const JsonDocument& doc, Node object,
                                    std::string_view name) {
  const Node n = member_of_kind(doc, object, name, Kind::kNumber);
  if (n == JsonDocument::kNoNode) return std::nullopt;
  return json_number_value(doc, n);
}

std::optional<std::string_view> string_member(const JsonDocument& doc,
                                              Node object,
                                              std::string_view name) {
  const Node n = member_of_kind(doc, object, name, Kind::kString);
  if (n == JsonDocument::kNoNode) return std::nullopt;
  return doc.text(n);
}

std::optional<bool> bool_member(const JsonDocument& doc, Node object,
                                std::string_view name) {
  const Node n = member_of_kind(doc, object, name, Kind::kBool);
  if (n == JsonDocument::kNoNode) return std::nullopt;
  return doc.boolean(n);
}

std::string describe_json_value(const JsonDocument& doc, JsonDocument::Node n) {
  switch (doc.kind(n)) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return doc.boolean(n) ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber: {
      const std::string_view t = doc.text(n);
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
