/*
 * Splits a lower-cased text into runs of word bytes and hands each distinct run to a callback. The
 * word list and the word numbers both come from this one scan, so they agree in order and in what
 * they drop. The callback's return value lets the number variant stop early.
 */
#include "metadata_index/words.h"

#include <functional>

#include "common/fnv1a.h"
#include "metadata_index/unicode_text.h"

namespace tavrin::metadata_index {

namespace {

bool is_word_byte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Calls fn(word) for each distinct word of `text` in order of first
// occurrence, until fn returns false.
template <class Fn>
void for_each_distinct_word(std::string_view text, Fn&& fn) {
  if (text.empty()) return;
  const std::string lowered = lower_case(text);
  // The words seen, in an open-addressing set of views into `lowered`.
  std::vector<std::string_view> seen(64);
  size_t mask = seen.size() - 1;
  size_t count = 0;
  auto insert = [&](std::string_view word) {
    // Growing before the set passes half full keeps a free slot, without which the probe loops
    // below would not end. With 32 words stored, 2 * 33 > 64 doubles it to 128; the size stays a
    // power of two, as the mask needs.
    if (2 * (count + 1) > seen.size()) {
      std::vector<std::string_view> wider(2 * seen.size());
      const size_t wider_mask = wider.size() - 1;
      for (std::string_view w : seen) {
        // A null data pointer marks a free slot; stored views point into `lowered`, so theirs is
        // not null.
        if (w.data() == nullptr) continue;
        size_t i = std::hash<std::string_view>{}(w)&wider_mask;
        while (wider[i].data() != nullptr) i = (i + 1) & wider_mask;
        wider[i] = w;
      }
      seen.swap(wider);
      mask = wider_mask;
    }
    size_t i = std::hash<std::string_view>{}(word)&mask;
    for (; seen[i].data() != nullptr; i = (i + 1) & mask)
      if (seen[i] == word) return false;
    seen[i] = word;
    ++count;
    return true;
  };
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
    // `i` already stands behind the run, so this drops it whole.
    if (length < kMinWordBytes || length > kMaxWordBytes) continue;
    const std::string_view word(lowered.data() + start, length);
    if (insert(word) && !fn(word)) return;
  }
}

}  // namespace

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> words;
  for_each_distinct_word(text, [&](std::string_view word) {
    words.emplace_back(word);
    return true;
  });
  return words;
}

std::vector<int32_t> distinct_word_hashes(std::string_view text,
                                          size_t max_words) {
  std::vector<int32_t> hashes;
  // The callback tests the size after its push, so a limit of 0 would still give one number.
  if (max_words == 0) return hashes;
  for_each_distinct_word(text, [&](std::string_view word) {
    hashes.push_back(word_hash(word));
    return hashes.size() < max_words;
  });
  return hashes;
}

int32_t word_hash(std::string_view text) {
  return static_cast<int32_t>(fnv1a_32_utf16(text));
}

}  // namespace tavrin::metadata_index
