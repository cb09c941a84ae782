/*
 * Writes JSON text without white space by appending to the caller's string. The tree writer
 * recurses through a parsed document, sends string values and member names alike through the
 * string escaper, and takes number text from json_number_text. A comma goes before each element
 * but the first, so empty containers come out as [] and {}.
 */
#include "codecs/json_writer.h"

#include <algorithm>
#include <vector>

#include "codecs/json_number.h"

namespace tavrin::codecs {

void append_json_string(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before the escaped one. For a, quote, b the quote at index 1 writes
    // a, run becomes 2, and the append after the loop writes b.
    out->append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\f': out->append("\\f"); break;
      case '\r': out->append("\\r"); break;
      default:
        out->append("\\u00");
        // Bytes here are below 0x20, so two digits complete the escape: 0x1F gives 001f after the
        // u.
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
  }
  out->append(text.substr(run));
  out->push_back('"');
}

void append_sorted_json(std::string* out, const JsonDocument& doc,
                        JsonDocument::Node n) {
  using Kind = JsonDocument::Kind;
  using Node = JsonDocument::Node;
  switch (doc.kind(n)) {
    case Kind::kNull: out->append("null"); return;
    case Kind::kBool: out->append(doc.boolean(n) ? "true" : "false"); return;
    case Kind::kNumber: out->append(json_number_text(doc.text(n))); return;
    case Kind::kString: append_json_string(out, doc.text(n)); return;
    case Kind::kArray: {
      out->push_back('[');
      bool first = true;
      doc.for_each_child(n, [&](Node child) {
        if (!first) out->push_back(',');
        first = false;
        append_sorted_json(out, doc, child);
      });
      out->push_back(']');
      return;
    }
    case Kind::kObject: {
      out->push_back('{');
      bool first = true;
      for (Node member : doc.sorted_members(n)) {
        if (!first) out->push_back(',');
        first = false;
        append_json_string(out, doc.name(member));
        out->push_back(':');
        append_sorted_json(out, doc, member);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace tavrin::codecs
