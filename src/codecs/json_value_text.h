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

// How a reader that expected another kind names the value it found: null,
// boolean `true`, integer `5` (an integer token that fits 64 bits),
// floating point `1.5`, string "x" (with debug_quote's escapes), sequence,
// map.
std::string describe_unexpected(const JsonDocument& doc,
                                JsonDocument::Node value);

}  // namespace tavrin::codecs
