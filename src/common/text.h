// Small text helpers shared by messages and decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The debug rendering of a text in messages: enclosed in double quotes, with
// a quote, a backslash and control characters escaped by a backslash
// ("\n", "\t", "\r", "\0", others as "\u{1b}").
std::string debug_quote(std::string_view text);

// How much of a value error messages show.
inline constexpr size_t kMessageValueBytes = 64;

// The first bytes of `text`, at most `max_bytes`, never ending inside a UTF-8
// sequence (a cut sequence is dropped whole).
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// A value as an error message shows it: `text` itself when it has at most
// kMessageValueBytes bytes; else its utf8_prefix() of that many bytes
// followed by "... ({N} bytes)", N the whole length. Messages stay short and
// cheap whatever a caller passes.
std::string message_value(std::string_view text);

// The same for a quoted value: debug_quote(text), or debug_quote of the
// prefix followed by "... ({N} bytes)".
std::string message_quote(std::string_view text);

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by one U+FFFD (the
// Unicode standard's recommended practice: E2 82 41 gives U+FFFD then A).
std::string utf8_lossy(std::string_view bytes);

// The first UTF-8 fault of `bytes` as decoders report it, or "" when the
// bytes are well-formed: "invalid utf-8 sequence of {N} bytes from index
// {I}" (N the length of the maximal ill-formed subpart at I) or, when the
// bytes end inside a sequence that could still complete, "incomplete utf-8
// byte sequence from index {I}".
std::string utf8_error_text(std::string_view bytes);

// One character of a UTF-8 text: its code point (U+FFFD for an ill-formed
// sequence) and how many bytes it takes (a maximal ill-formed subpart, at
// least 1).
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};
// The character that starts at byte `at`. REQUIRES: at < text.size().
Utf8Char next_utf8_char(std::string_view text, size_t at);

// Appends the UTF-8 encoding of code point `c` (at most U+10FFFF).
void append_utf8(std::string* out, char32_t c);

// Whether `c` has the Unicode White_Space property (the ASCII blanks U+0009
// to U+000D and U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// `text` without its leading and trailing White_Space characters: a slice
// of `text`. An ill-formed sequence is not white space.
std::string_view trim_white_space(std::string_view text);

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string to_hex(std::span<const uint8_t> bytes);

// The bytes of an even number of hexadecimal digits of either case; nullopt
// for an odd length or any other character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace tavrin
