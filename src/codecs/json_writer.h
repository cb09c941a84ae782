// Pieces of compact JSON output (no white space), for the documents the
// engine writes by hand with their members in a fixed order.
#pragma once

#include <charconv>
#include <string>
#include <type_traits>
#include <string_view>

#include "codecs/json_document.h"

namespace tavrin::codecs {

// Appends `text` as a JSON string: a quotation mark and a reverse solidus
// escaped by a reverse solidus; U+0008, U+0009, U+000A, U+000C and U+000D as
// \b, \t, \n, \f and \r; the other bytes below 0x20 as \u00XX with lower-case
// hexadecimal digits; every other byte as it is (the text is taken to be
// UTF-8 and is not checked).
void append_json_string(std::string* out, std::string_view text);

// Appends integer `v` in decimal.
template <class T>
  requires std::is_integral_v<T>
void append_json_integer(std::string* out, T v) {
  char buf[24];
  out->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Appends value `n` of `doc` as compact JSON with the members of every
// object in ascending byte order of their names (a repeated name written
// once, with its last value): strings as append_json_string writes them,
// numbers as json_number_text (codecs/json_number.h). Two documents that
// differ only in member order or white space give the same text.
void append_sorted_json(std::string* out, const JsonDocument& doc,
                        JsonDocument::Node n);

}  // namespace tavrin::codecs
