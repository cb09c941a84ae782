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

#include "common/text.h"

namespace tavrin::metadata_index {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// The full Unicode lower-case mapping of `text` (the default, language-
// independent mapping with its context rule: a capital sigma at the end of
// a word becomes the final sigma; U+0130 becomes "i" and U+0307; one
// character may become several).
std::string lower_case(std::string_view text);

// The UTF-16 code units of a text (common/text.h).
using ::tavrin::for_each_utf16_unit;

// The number of UTF-16 code units of `text` (JavaScript's String length).
size_t utf16_length(std::string_view text);

}  // namespace tavrin::metadata_index
