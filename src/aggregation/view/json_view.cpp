/*
 * Looks up nodes in a parsed document and turns number tokens into numbers. find_member folds the
 * document's kNoNode into nullopt; u64_member builds on it and treats an absent member and one of
 * the wrong kind alike. number_token_value keeps 64-bit integers exact, while DocView::number goes
 * straight to a double.
 */
#include "aggregation/view/json_view.h"

#include <charconv>

#include "codecs/json_number.h"

namespace tavrin::aggregation {

using codecs::JsonDocument;
using Node = JsonDocument::Node;

std::optional<Node> find_member(const JsonDocument& doc, Node object,
                                std::string_view name) {
  // Tested first, so that doc.find is called on objects only.
  if (doc.kind(object) != JsonDocument::Kind::kObject) return std::nullopt;
  const Node n = doc.find(object, name);
  if (n == JsonDocument::kNoNode) return std::nullopt;
  return n;
}

std::optional<uint64_t> u64_member(const JsonDocument& doc, Node object,
                                   std::string_view name) {
  auto n = find_member(doc, object, name);
  if (!n || doc.kind(*n) != JsonDocument::Kind::kNumber) return std::nullopt;
  return codecs::json_unsigned_integer(doc.text(*n));
}

std::vector<Node> child_nodes(const JsonDocument& doc, Node parent) {
  std::vector<Node> out;
  out.reserve(doc.child_count(parent));
  doc.for_each_child(parent, [&](Node c) { out.push_back(c); });
  return out;
}

std::string_view kind_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return "a boolean";
    case ValueKind::kNumber: return "a number";
    case ValueKind::kString: return "a string";
    case ValueKind::kArray: return "an array";
    case ValueKind::kObject: return "an object";
  }
  return "null";
}

// The spelling decides: "5" is an unsigned integer, "5.0" and "5e0" are floats. An integer too
// large for 64 bits, such as "18446744073709551616", fails in from_chars and falls through to the
// float form.
NumberValue number_token_value(std::string_view token) {
  NumberValue v;
  if (token.find_first_of(".eE") == std::string_view::npos) {
    const char* end = token.data() + token.size();
    if (token.front() == '-') {
      int64_t i = 0;
      // "-0" is the float -0.0, as JSON readers take it.
      if (std::from_chars(token.data(), end, i).ec == std::errc() && i != 0) {
        v.kind = NumberValue::Kind::kNegative;
        // Negating in unsigned arithmetic also covers the lowest int64_t: -9223372036854775808
        // gives 9223372036854775808, where a signed negation would overflow.
        v.magnitude = 0 - static_cast<uint64_t>(i);
        v.value = static_cast<double>(i);
        return v;
      }
    } else {
      uint64_t u = 0;
      if (std::from_chars(token.data(), end, u).ec == std::errc()) {
        v.kind = NumberValue::Kind::kUnsigned;
        v.magnitude = u;
        v.value = static_cast<double>(u);
        return v;
      }
    }
  }
  v.kind = NumberValue::Kind::kFloat;
  codecs::json_number_to_double(token, &v.value);
  return v;
}

double DocView::number() const {
  double d = 0;
  codecs::json_number_to_double(doc_->text(node_), &d);
  return d;
}

}  // namespace tavrin::aggregation
