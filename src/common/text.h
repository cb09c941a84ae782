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

// The lead and trail surrogates of a character above U+FFFF.
constexpr uint16_t utf16_lead_surrogate(char32_t c) {
  return static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10));
}
constexpr uint16_t utf16_trail_surrogate(char32_t c) {
  return static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
}

// Calls fn(uint16_t unit) for each UTF-16 code unit of `text` in order (the
// units of JavaScript's String of the text): a character above U+FFFF gives
// its two surrogates; ill-formed UTF-8 reads as next_utf8_char() reads it.
template <class Fn>
void for_each_utf16_unit(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      fn(static_cast<uint16_t>(byte));
      ++i;
      continue;
    }
    const Utf8Char ch = next_utf8_char(text, i);
    i += ch.length;
    const char32_t c = ch.code_point;
    if (c > 0xFFFF) {
      fn(utf16_lead_surrogate(c));
      fn(utf16_trail_surrogate(c));
    } else {
      fn(static_cast<uint16_t>(c));
    }
  }
}

// JavaScript's order of strings (its `<`): the UTF-16 code units compared
// one by one as unsigned numbers, a proper prefix first. It differs from
// byte order only where a character above U+FFFF meets one from U+E000 to
// U+FFFF (the surrogate 0xD83D sorts before 0xFF61). -1, 0 or 1 as `a`
// sorts before, equal to or after `b`. Texts are read as UTF-8 (ill-formed
// bytes as next_utf8_char() reads them).
int js_string_cmp(std::string_view a, std::string_view b);

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string to_hex(std::span<const uint8_t> bytes);

// The bytes of an even number of hexadecimal digits of either case; nullopt
// for an odd length or any other character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace tavrin
