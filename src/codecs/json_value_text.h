// The debug rendering of a JSON value in messages: Null, Bool(true),
// Number(5), String("x"), Array [...], Object {...}.
#pragma once

#include <string>
#include <string_view>

#include "codecs/json_document.h"

namespace tavrin::codecs {

// The debug rendering of `value`: Null; Bool(true) / Bool(false);
// Number(n) with number_token_text; String("...") with the text quoted and
// escaped by debug_quote; Array [a, b]; Object {"k": v, ...} with members in
// ascending byte order of their names, a repeated name showing its last
// value.
std::string debug_render(const JsonDocument& doc, JsonDocument::Node value);

}  // namespace tavrin::codecs
