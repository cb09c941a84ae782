#include "codecs/json_value_text.h"

#include <algorithm>
#include <vector>

#include "codecs/json_number.h"
#include "common/text.h"

namespace tavrin::codecs {

namespace {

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
      std::vector<Node> order;
      doc.for_each_child(value, [&](Node child) { order.push_back(child); });
      std::stable_sort(order.begin(), order.end(), [&](Node a, Node b) {
        return doc.name(a) < doc.name(b);
      });
      out->append("Object {");
      bool first = true;
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() &&
            doc.name(order[i + 1]) == doc.name(order[i]))
          continue;
        if (!first) out->append(", ");
        first = false;
        out->append(debug_quote(doc.name(order[i])));
        out->append(": ");
        append_debug(out, doc, order[i]);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

std::string debug_render(const JsonDocument& doc, JsonDocument::Node value) {
  std::string out;
  append_debug(&out, doc, value);
  return out;
}

}  // namespace tavrin::codecs
