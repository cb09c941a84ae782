// Unicode text operations of value normalisation and word tokenizing, over
// UTF-8 texts: the full default lower-case mapping and the UTF-16 code units that the JavaScript side's hashes and lengths
// count. ASCII texts take a fast path; others go through ICU. Pure and
// thread-safe. An ill-formed UTF-8 sequence counts as one U+FFFD per
// maximal ill-formed subpart (the texts that reach these functions are
// well-formed: the JSON reader and the boundary's string reader check them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

namespace tavrin::metadata_index {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// The full Unicode lower-case mapping of `text` (the default, language-
// independent mapping with its context rule: a capital sigma at the end of
// a word becomes the final sigma; U+0130 becomes "i" and U+0307; one
// character may become several).
std::string lower_case(std::string_view text);

// Calls fn(uint16_t unit) for each UTF-16 code unit of `text` in order: a
// character above U+FFFF gives its two surrogates.
template <class Fn>
void for_each_utf16_unit(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      fn(static_cast<uint16_t>(s[i++]));
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (c > 0xFFFF) {
      fn(static_cast<uint16_t>(U16_LEAD(c)));
      fn(static_cast<uint16_t>(U16_TRAIL(c)));
    } else {
      fn(static_cast<uint16_t>(c));
    }
  }
}

// The number of UTF-16 code units of `text` (JavaScript's String length).
size_t utf16_length(std::string_view text);

}  // namespace tavrin::metadata_index
