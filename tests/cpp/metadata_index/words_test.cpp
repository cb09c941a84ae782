#include "metadata_index/words.h"

#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace words_test {

using Words = std::vector<std::string>;

TEST(TokenizeWords, Table) {
  const std::string fifty(50, 'w');
  const std::string fifty_one(51, 'w');
  const struct {
    std::string text;
    Words words;
  } cases[] = {
      {"", {}},
      {"Hello, hello WORLD a b_c 42 Straße", {"hello", "world", "b_c", "42", "stra"}},
      {"x", {}},
      {fifty_one, {}},               // dropped whole, not cut
      {fifty + " " + fifty, {fifty}},
      {"x_1 X_1", {"x_1"}},
      {"__ a1 1a", {"__", "a1", "1a"}},
      {"caf\xC3\xA9s na\xC3\xAFve", {"caf", "na", "ve"}},  // non-ASCII splits
      {"\xC4\xB0stanbul", {"stanbul"}},  // İ -> i + U+0307: "i" is too short
      {"\xE2\x84\xAA" "ey", {"key"}},    // KELVIN SIGN lower-cases to ASCII k
      {"ab\xF0\x9F\x98\x80" "cd", {"ab", "cd"}},
      {"tab\tnew\nline-dash.dot", {"tab", "new", "line", "dash", "dot"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_words(c.text), c.words) << c.text;
}

// The hashes are those of tokenize_words' words, in its order, cut at the
// cap; texts with hundreds of distinct and repeated words.
TEST(DistinctWordHashes, FollowTheWordsUpToTheCap) {
  std::string many;
  for (int i = 0; i < 700; ++i) many += "w" + std::to_string(i % 300) + " ";
  const struct {
    std::string text;
    size_t max;
  } cases[] = {
      {"", 10},
      {"Hello, hello WORLD a b_c 42 Stra\xC3\x9F" "e", 10},
      {"Hello, hello WORLD a b_c 42", 2},
      {"one two", 0},
      {many, 5000},
      {many, 123},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> want;
    for (const std::string& w : tokenize_words(c.text))
      if (want.size() < c.max) want.push_back(word_hash(w));
    EXPECT_EQ(distinct_word_hashes(c.text, c.max), want)
        << c.text.substr(0, 40) << " max " << c.max;
  }
  EXPECT_EQ(distinct_word_hashes(many, 5000).size(), 300u);
}

TEST(WordHash, Table) {
  const struct {
    std::string text;
    int32_t hash;
  } cases[] = {
      {"abc", 440920331},
      {"", -2128831035},              // the offset basis, read as signed
      {"hello", 1335831723},
      {"\xC3\xA9", 1812687940},         // the unit 0xE9, not two bytes
      {"\xF0\x9F\x98\x80", -885930824}, // two surrogates
  };
  for (const auto& c : cases) EXPECT_EQ(word_hash(c.text), c.hash) << c.text;
  // Not lower-cased: a different word.
  EXPECT_NE(word_hash("ABC"), word_hash("abc"));
}

}  // namespace words_test
}  // namespace
}  // namespace tavrin::metadata_index
