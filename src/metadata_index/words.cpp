#include "metadata_index/words.h"

#include <unordered_set>

#include "metadata_index/unicode_text.h"

namespace tavrin::metadata_index {

namespace {

bool is_word_byte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

}  // namespace

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  const std::string lowered = lower_case(text);
  std::unordered_set<std::string_view> seen;
  const size_t n = lowered.size();
  size_t i = 0;
  while (i < n) {
    if (!is_word_byte(lowered[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && is_word_byte(lowered[i])) ++i;
    const size_t length = i - start;
    if (length < kMinWordBytes || length > kMaxWordBytes) continue;
    const std::string_view word(lowered.data() + start, length);
    if (seen.insert(word).second) words.emplace_back(word);
  }
  return words;
}

int32_t word_hash(std::string_view text) {
  uint32_t h = 2166136261u;
  for_each_utf16_unit(text, [&](uint16_t unit) {
    h = (h ^ unit) * 16777619u;
  });
  return static_cast<int32_t>(h);
}

}  // namespace tavrin::metadata_index
