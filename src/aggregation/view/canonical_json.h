// The compact JSON text of a value as group keys carry it: members in
// ascending byte order of their names, no white space, and every number in
// one form fixed by its double alone (append_canonical_number), so that the
// same entity gives the same text whether it came as a JavaScript value or
// as parsed JSON text.
#pragma once

#include <string>

#include "aggregation/view/json_view.h"
#include "codecs/json_writer.h"

namespace tavrin::aggregation {

// An integral value below 2^53 in magnitude as a plain integer ("5", "-0"
// as "0"); any other finite value as compact JSON writes a double ("1.5",
// "1e+300"); a value that is not finite as null.
void append_canonical_number(std::string* out, double x);

template <class V>
void append_canonical_json(std::string* out, const V& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
      out->append("null");
      return;
    case ValueKind::kBool:
      out->append(v.boolean() ? "true" : "false");
      return;
    case ValueKind::kNumber:
      append_canonical_number(out, v.number());
      return;
    case ValueKind::kString:
      codecs::append_json_string(out, v.string());
      return;
    case ValueKind::kArray: {
      out->push_back('[');
      bool first = true;
      v.for_each_element([&](const V& e) {
        if (!first) out->push_back(',');
        first = false;
        append_canonical_json(out, e);
      });
      out->push_back(']');
      return;
    }
    case ValueKind::kObject: {
      out->push_back('{');
      bool first = true;
      v.for_each_member([&](std::string_view name, const V& m) {
        if (!first) out->push_back(',');
        first = false;
        codecs::append_json_string(out, name);
        out->push_back(':');
        append_canonical_json(out, m);
      });
      out->push_back('}');
      return;
    }
  }
}

}  // namespace tavrin::aggregation
