// Words of free text for the "__words__" pseudo-field and text queries:
// the distinct runs of ASCII letters, digits and "_" of the lower-cased
// text, each 2 to 50 bytes long, and their 32-bit word numbers. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::metadata_index {

inline constexpr size_t kMinWordBytes = 2;
inline constexpr size_t kMaxWordBytes = 50;

// The words of `text` in order of first occurrence, each once. The text is
// lower-cased whole (full Unicode mapping, so "İ" gives "i" and a combining
// dot) and then split at every character other than "_", an ASCII digit or
// an ASCII letter (every non-ASCII character separates); a run shorter than
// 2 or longer than 50 bytes is dropped whole, never cut.
std::vector<std::string> tokenize_words(std::string_view text);

// The word numbers (word_hash) of the first `max_words` words that
// tokenize_words gives, in its order, without keeping the words.
std::vector<int32_t> distinct_word_hashes(std::string_view text,
                                          size_t max_words);

// FNV-1a (32-bit) over the UTF-16 code units of `text`, each unit XORed in
// whole, read as a signed number: "abc" -> 440920331, "" -> -2128831035.
// For ASCII text it equals FNV-1a over the bytes.
int32_t word_hash(std::string_view text);

}  // namespace tavrin::metadata_index
