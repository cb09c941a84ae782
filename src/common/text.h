// Small text helpers shared by messages and decoders.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// The debug rendering of a text in messages: enclosed in double quotes, with
// a quote, a backslash and control characters escaped by a backslash
// ("\n", "\t", "\r", "\0", others as "\u{1b}").
std::string debug_quote(std::string_view text);

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by one U+FFFD (the
// Unicode standard's recommended practice: E2 82 41 gives U+FFFD then A).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrin
