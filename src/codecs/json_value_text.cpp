/*
 * Turns a parsed JSON node into message text in two styles: a recursive rendering that spells out
 * the whole value, and a short phrase naming its kind, with the value itself for booleans, numbers
 * and strings. Both switch on the node's kind and share number_token_text and debug_quote, so a
 * scalar reads alike in either. The recursive form appends to a single string owned by
 * debug_render.
 */
#include "codecs/json_value_text.h"

#include <algorithm>
#include <vector>

#include "codecs/json_number.h"
#include "common/text.h"

namespace tavrin::codecs {

namespace {

// Calls itself for array elements and object members, so the stack depth follows the nesting of
// the document.
void append_debug(std::string* out, const JsonDocument& doc,
                  JsonDocument::Node value) {
  using Kind = JsonDocument::Kind;
  using Node = JsonDocument::Node;
  switch (doc.kind(value)) {
    case Kind::kNull:
      out->append("Null");
      return;
    case Kind::kBool:
      out->append(doc.boolean(value) ? "Bool(true)" : "Bool(false)");
      return;
    case Kind::kNumber:
      out->append("Number(");
      out->append(number_token_text(doc.text(value)));
      out->push_back(')');
      return;
    case Kind::kString:
      out->append("String(");
      out->append(debug_quote(doc.text(value)));
      out->push_back(')');
      return;
    case Kind::kArray: {
      out->append("Array [");
      bool first = true;
      doc.for_each_child(value, [&](Node child) {
        if (!first) out->append(", ");
        first = false;
        append_debug(out, doc, child);
      });
      out->push_back(']');
      return;
    }
    case Kind::kObject: {
      // By name, the last of a repeated name standing for it.
      out->append("Object {");
      bool first = true;
      for (Node member : doc.sorted_members(value)) {
        if (!first) out->append(", ");
        first = false;
        out->append(debug_quote(doc.name(member)));
        out->append(": ");
        append_debug(out, doc, member);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

std::string describe_unexpected(const JsonDocument& doc,
                                JsonDocument::Node value) {
  using Kind = JsonDocument::Kind;
  switch (doc.kind(value)) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return doc.boolean(value) ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber: {
      const std::string_view t = doc.text(value);
      // Lacking a fraction and exponent is not enough: the token must also come back unchanged.
      // 18446744073709551616 is one past 64 bits, is rendered from its double as
      // 18446744073709552000, and so is named a floating point.
      const bool integer = t.find_first_of(".eE") == std::string_view::npos &&
                           number_token_text(t) == t;
      return (integer ? "integer `" : "floating point `") +
             number_token_text(t) + "`";
    }
    case Kind::kString:
      return "string " + debug_quote(doc.text(value));
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  // Each case above returns, so this serves a kind outside them.
  return "value";
}

std::string debug_render(const JsonDocument& doc, JsonDocument::Node value) {
  std::string out;
  append_debug(&out, doc, value);
  return out;
}

}  // namespace tavrin::codecs
