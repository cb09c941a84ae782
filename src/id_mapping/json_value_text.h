// Texts that messages use to show JSON values: plain decimal numbers and the
// debug rendering of a whole value (Null, Bool(true), Number(5),
// String("x"), Array [...], Object {...}).
#pragma once

#include <string>
#include <string_view>

#include "id_mapping/json_document.h"

namespace tavrin::id_mapping {

// `x` in plain decimal notation, never with an exponent, using the shortest
// digits that read back to the same double: -5, 2.5, 0.0000001,
// 100000000000000000000 (for 1e20), -0 for negative zero.
// REQUIRES: x is finite.
std::string plain_decimal(double x);

// The text of a number token in messages: an integer token that fits a
// signed or unsigned 64-bit integer as written, any other token as the
// plain_decimal() of its double.
std::string number_token_text(std::string_view token);

// The debug rendering of `value`: Null; Bool(true) / Bool(false);
// Number(n) with number_token_text; String("...") with the text quoted and
// escaped by debug_quote; Array [a, b]; Object {"k": v, ...} with members in
// ascending byte order of their names, a repeated name showing its last
// value.
std::string debug_render(const JsonDocument& doc, JsonDocument::Node value);

}  // namespace tavrin::id_mapping
