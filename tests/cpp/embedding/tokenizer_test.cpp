/*
 * Runs text through a tokenizer read from a JSON description and compares the ids with ones
 * derived by hand. The description is assembled from default sections that a test can replace by
 * key, while the small WordPiece vocabulary stays fixed, so a changed result comes from the
 * replaced section. Text passes through added-token matching, normalisation, pre-tokenisation, the
 * word-piece lookup, truncation and the template's special tokens, and batches are then padded.
 * The split patterns behind one of the pre-tokenisers are also tested directly, on byte ranges.
 * Settings that are not supported must fail when the description is read, whereas a text that
 * cannot be processed fails in the encode call.
 */
#include "embedding/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include "embedding/tokenizer/split_pattern.h"
#include "test_util.h"

namespace tavrin::embedding {
namespace {
namespace tokenizer_test {

// A small description whose ids can be worked out by hand. `sections`
// replaces the normaliser, pre-tokeniser, post-processor, truncation and
// padding defaults below by key.
std::string tokenizer_json(const std::map<std::string, std::string>& sections = {}) {
  // The template wraps a single text in [CLS] and [SEP], ids 2 and 3, which is why most expected
  // lists start with 2 and end with 3.
  std::map<std::string, std::string> s = {
      {"normalizer",
       R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})"},
      {"pre_tokenizer", R"({"type":"BertPreTokenizer"})"},
      {"post_processor",
       R"({"type":"TemplateProcessing",)"
       R"("single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],)"
       R"("pair":[{"Sequence":{"id":"A","type_id":0}},{"Sequence":{"id":"B","type_id":1}}],)"
       R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},"[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}})"},
      {"truncation", "null"},
      {"padding", "null"},
      {"added_tokens",
       R"([{"id":0,"content":"[PAD]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
       R"({"id":4,"content":"[MASK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}])"},
  };
  // Assignment replaces a default whole; fields inside a section are not merged, so an override
  // has to spell out what it needs. A key that the text below does not look up has no effect.
  for (const auto& [k, v] : sections) s[k] = v;
  // The decoder has a made-up type on purpose: reading still succeeds, so the decoder section is
  // not interpreted. The "##" entries match only inside a word, after its first piece, so "a" and
  // "##a" have different ids.
  return R"({"version":"1.0","truncation":)" + s["truncation"] + R"(,"padding":)" +
         s["padding"] + R"(,"added_tokens":)" + s["added_tokens"] +
         R"(,"normalizer":)" + s["normalizer"] + R"(,"pre_tokenizer":)" +
         s["pre_tokenizer"] + R"(,"post_processor":)" + s["post_processor"] +
         R"(,"decoder":{"type":"Anything","x":[1]},"model":{"type":"WordPiece","unk_token":"[UNK]",)"
         R"("continuing_subword_prefix":"##","max_input_chars_per_word":10,"vocab":{)"
         R"("[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4,"hello":5,"world":6,"un":7,)"
         R"("##aff":8,"##able":9,",":10,"!":11,"cafe":12,"中":13,"文":14,"token":15,)"
         R"("##izer":16,"##s":17,"a":18,"##a":19,"-":20,"the":21,"final":22,"i":23,"α":24,)"
         R"("##σ":25,"##ς":26}}})";
}

// Returns null once the failure is recorded. The fatal assertions cannot be used in a function
// that returns a value, so callers have to check the pointer before using it.
std::unique_ptr<Tokenizer> make(const std::map<std::string, std::string>& sections = {}) {
  auto t = Tokenizer::from_json(tokenizer_json(sections));
  EXPECT_OK(t);
  return t ? std::move(t).value() : nullptr;
}

// A failed encode yields an empty list as well as a recorded failure, so the caller's comparison
// still runs.
std::vector<uint32_t> ids_of(const Tokenizer& t, std::string_view text, bool special = true) {
  auto e = t.encode(text, special);
  EXPECT_OK(e);
  return e ? e->ids : std::vector<uint32_t>{};
}

// The word lookup takes the longest piece that fits and repeats from there: "unaffable" becomes
// "un", "##aff", "##able", or 7, 8, 9. If some rest has no piece, the pieces found so far are
// dropped and the whole word becomes the single id 1. Ten letters "a" are still looked up, as 18
// and nine times 19, but eleven exceed the limit of 10 and give 1.
TEST(Tokenizer, EncodesHandDerivedIds) {
  auto t = make();
  ASSERT_TRUE(t);
  const struct {
    std::string text;
    std::vector<uint32_t> ids;
  } kCases[] = {
      {"Hello, World!", {2, 5, 10, 6, 11, 3}},
      {"unaffable", {2, 7, 8, 9, 3}},               // greedy longest match
      {"Tokenizers", {2, 15, 16, 17, 3}},
      {"Café", {2, 12, 3}},                          // accent stripped
      {"CAFÉ", {2, 12, 3}},
      {"中文", {2, 13, 14, 3}},                      // ideographs spaced out
      {"hello中world", {2, 5, 13, 6, 3}},
      {"xyz hello", {2, 1, 5, 3}},                   // a word with no cover
      {"unaffablez", {2, 1, 3}},                     // a part with no cover: the whole word
      {"aaaaaaaaaa", {2, 18, 19, 19, 19, 19, 19, 19, 19, 19, 19, 3}},
      {"aaaaaaaaaaa", {2, 1, 3}},                    // beyond 10 characters
      {"hel\x01lo\tworld\r\n", {2, 5, 6, 3}},        // control removed, white space
      {"hello\u3000world\u00a0!", {2, 5, 6, 11, 3}}, // Unicode white space
      {"hello\u200bworld", {2, 1, 3}},               // a format character is removed: "helloworld"
      {"hello [MASK] world", {2, 5, 4, 6, 3}},       // an added token, matched before lower-casing
      {"hello [mask]", {2, 5, 1, 1, 1, 3}},          // not the token: "[", "mask", "]"
      {"[PAD][MASK]", {2, 0, 4, 3}},
      {"İ", {2, 23, 3}},                              // dotted capital I: "i" once accents go
      {"ΑΣ", {2, 24, 25, 3}},                         // each letter lower-cased alone: no final ς
      {"", {2, 3}},
      {"   ", {2, 3}},
      {"\xff\xfehello", {2, 5, 3}},                   // ill-formed bytes dropped as U+FFFD
  };
  for (const auto& c : kCases) EXPECT_EQ(ids_of(*t, c.text), c.ids) << c.text;
  // Without special tokens the template's additions disappear and only the word's own id is left.
  EXPECT_EQ(ids_of(*t, "hello", /*special=*/false), (std::vector<uint32_t>{5}));
  auto e = t->encode("hello world", true);
  ASSERT_OK(e);
  // Four entries for two words: [CLS] and [SEP] have a type and a mask value like the others.
  EXPECT_EQ(e->type_ids, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(e->attention_mask, (std::vector<uint32_t>{1, 1, 1, 1}));
}

// Vocabulary entries are lower case and unaccented, so a step that is switched off shows up as the
// unknown id 1. "café" with lower-casing on but accents kept is unknown, although the default null
// for strip_accents finds "cafe".
TEST(Tokenizer, NormaliserSettingsTakeEffect) {
  const struct {
    std::string normalizer;
    std::string text;
    std::vector<uint32_t> ids;
  } kCases[] = {
      {R"({"type":"BertNormalizer","lowercase":false})", "Hello hello", {2, 1, 5, 3}},
      {R"({"type":"BertNormalizer","lowercase":true,"strip_accents":false})", "café", {2, 1, 3}},
      {R"({"type":"BertNormalizer","lowercase":false,"strip_accents":true})", "café", {2, 12, 3}},
      {R"({"type":"BertNormalizer","handle_chinese_chars":false})", "中文", {2, 1, 3}},  // one word
      {R"({"type":"BertNormalizer","clean_text":false})", "hel\x01lo", {2, 1, 3}},
      {R"({"type":"BertNormalizer","clean_text":false})", "hello\x0bworld\x0c", {2, 5, 6, 3}},
      {"null", "Hello", {2, 1, 3}},
  };
  for (const auto& c : kCases) {
    auto t = make({{"normalizer", c.normalizer}});
    ASSERT_TRUE(t) << c.normalizer;
    EXPECT_EQ(ids_of(*t, c.text), c.ids) << c.normalizer;
  }
}

TEST(Tokenizer, TruncationKeepsRoomForSpecialTokens) {
  // The limit includes the special tokens: 4 - 2 leaves two places for the text, and without
  // special tokens all four ids fit.
  auto right = make({{"truncation", R"({"direction":"Right","max_length":4,"strategy":"LongestFirst","stride":0})"}});
  ASSERT_TRUE(right);
  EXPECT_EQ(ids_of(*right, "hello world hello world"), (std::vector<uint32_t>{2, 5, 6, 3}));
  EXPECT_EQ(ids_of(*right, "hello world hello world", false), (std::vector<uint32_t>{5, 6, 5, 6}));
  // Left removes from the start, so the last two words remain: "hello" and "cafe", 5 and 12.
  auto left = make({{"truncation", R"({"direction":"Left","max_length":4})"}});
  ASSERT_TRUE(left);
  EXPECT_EQ(ids_of(*left, "hello world hello cafe"), (std::vector<uint32_t>{2, 5, 12, 3}));
  // A limit below the number of special tokens is accepted when read and fails only when a text is
  // encoded with them, since without them one place would be enough.
  auto tiny = make({{"truncation", R"({"max_length":1})"}});
  ASSERT_TRUE(tiny);
  auto r = tiny->encode("hello", true);
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(), "truncation max_length 1 leaves no room for the 2 special tokens");
}

// The texts encode to 3 and 5 ids, so the first shows the padding. BatchLongest brings it to 5, or
// to 8 when the length must be a multiple of 4; the fixed length of 6 applies even though no text
// is that long. Padding has mask 0, and fields left out fall back to the right side, id 0 and type
// 0.
TEST(Tokenizer, BatchPaddingFollowsTheDescription) {
  const std::vector<std::string> texts = {"hello", "hello world !"};
  const struct {
    std::string padding;
    std::vector<uint32_t> first_ids, first_mask, first_types;
  } kCases[] = {
      {"null", {2, 5, 3}, {1, 1, 1}, {0, 0, 0}},
      {R"({"strategy":"BatchLongest","direction":"Right","pad_to_multiple_of":null,"pad_id":0,"pad_type_id":0,"pad_token":"[PAD]"})",
       {2, 5, 3, 0, 0}, {1, 1, 1, 0, 0}, {0, 0, 0, 0, 0}},
      {R"({"strategy":"BatchLongest","direction":"Left","pad_id":7,"pad_type_id":1})",
       {7, 7, 2, 5, 3}, {0, 0, 1, 1, 1}, {1, 1, 0, 0, 0}},
      {R"({"strategy":{"Fixed":6}})", {2, 5, 3, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {R"({"strategy":"BatchLongest","pad_to_multiple_of":4})",
       {2, 5, 3, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    auto t = make({{"padding", c.padding}});
    ASSERT_TRUE(t) << c.padding;
    auto batch = t->encode_batch(texts, true);
    ASSERT_OK(batch);
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_EQ((*batch)[0].ids, c.first_ids) << c.padding;
    EXPECT_EQ((*batch)[0].attention_mask, c.first_mask) << c.padding;
    EXPECT_EQ((*batch)[0].type_ids, c.first_types) << c.padding;
    // The second text has 5 ids itself. Only the unpadded case has a shorter first entry, 3 ids,
    // so there 5 is expected; with padding both entries have the same length.
    EXPECT_EQ((*batch)[1].ids.size(), c.first_ids.size() < 5 ? 5u : c.first_ids.size());
  }
}

// A batch large enough to run on the pool comes back in input order.
TEST(Tokenizer, BatchKeepsInputOrder) {
  auto t = make();
  ASSERT_TRUE(t);
  std::vector<std::string> texts;
  // A word of n letters "a" gives n ids, for n from 0 to 6, which stays under the 10-character
  // limit. Neighbouring texts differ in length, so swapped results would be noticed from their
  // sizes alone.
  for (int i = 0; i < 200; ++i) texts.push_back(std::string(static_cast<size_t>(i % 7), 'a'));
  auto batch = t->encode_batch(texts, false);
  ASSERT_OK(batch);
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ((*batch)[i].ids.size(), texts[i].size()) << i;
}

// Id 99 is not in the vocabulary, so an added token brings its own id. In "xfin" the token would
// be inside a word, so the word goes to the vocabulary and is unknown. "THE" is itself normalised
// to "the" before it is compared, and without single_word it matches inside "xthex", leaving an
// unknown "x" on both sides.
TEST(Tokenizer, AddedTokenOptions) {
  const struct {
    std::string token;
    std::string text;
    std::vector<uint32_t> ids;
  } kCases[] = {
      // single_word: not inside a word.
      {R"({"id":99,"content":"fin","single_word":true,"normalized":false})", "fin final xfin", {99, 22, 1}},
      // lstrip and rstrip take the white space around the match with them.
      {R"({"id":4,"content":"[MASK]","lstrip":true,"rstrip":true,"normalized":false})", "hello [MASK] world", {5, 4, 6}},
      // A normalised token matches the normalised text.
      {R"({"id":21,"content":"THE","normalized":true})", "xthex", {1, 21, 1}},
  };
  for (const auto& c : kCases) {
    // The list replaces the default added tokens, so only the token under test is matched ahead of
    // the vocabulary.
    auto t = make({{"added_tokens", "[" + c.token + "]"}});
    ASSERT_TRUE(t) << c.token;
    EXPECT_EQ(ids_of(*t, c.text, false), c.ids) << c.token;
  }
}

// The dashes match at bytes 3, 9 and 10, and the pair at 9 and 10 is what tells the behaviours
// apart. Merging with the previous piece joins a dash to text, not to another dash, so the second
// one stands alone; contiguous joins the two into "--". Inverting swaps the roles of matches and
// gaps, so removal then leaves the dashes.
TEST(SplitPattern, BehavioursOnOneText) {
  const std::string text = "the-final--countdown";
  auto pattern = SplitPattern::compile("-", /*is_regex=*/false);
  ASSERT_OK(pattern);
  auto matches = (*pattern)->find_all(text);
  ASSERT_OK(matches);
  const struct {
    SplitBehavior behavior;
    bool invert;
    std::vector<std::string> words;
  } kCases[] = {
      {SplitBehavior::kRemoved, false, {"the", "final", "countdown"}},
      {SplitBehavior::kIsolated, false, {"the", "-", "final", "-", "-", "countdown"}},
      {SplitBehavior::kMergedWithPrevious, false, {"the-", "final-", "-", "countdown"}},
      {SplitBehavior::kMergedWithNext, false, {"the", "-final", "-", "-countdown"}},
      {SplitBehavior::kContiguous, false, {"the", "-", "final", "--", "countdown"}},
      {SplitBehavior::kRemoved, true, {"-", "-", "-"}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> words;
    // The same matches serve all the cases: finding them does not depend on the behaviour, which
    // only decides how pieces are cut.
    split_by_behavior(text, *matches, c.behavior, c.invert, &words);
    EXPECT_EQ(words, c.words) << static_cast<int>(c.behavior) << c.invert;
  }
}

TEST(SplitPattern, RegexMatchesAndRefusals) {
  auto digits = SplitPattern::compile("\\p{N}+|\\s+", true);
  ASSERT_OK(digits);
  auto m = (*digits)->find_all("ab 123 é4");
  ASSERT_OK(m);
  // Ranges are byte offsets with an exclusive end. "é" takes bytes 7 and 8, so the digit after it
  // is at 9, not 8.
  EXPECT_EQ(*m, (std::vector<std::pair<size_t, size_t>>{{2, 3}, {3, 6}, {6, 7}, {9, 10}}));
  // At byte 0 the pattern matches nothing, so the search steps over the two bytes of "é" as one
  // character and finds "xx" at 2 to 4. Empty matches are not reported.
  auto empty = SplitPattern::compile("x*", true);  // empty matches move on
  ASSERT_OK(empty);
  auto e = (*empty)->find_all("éxx");
  ASSERT_OK(e);
  EXPECT_EQ(*e, (std::vector<std::pair<size_t, size_t>>{{2, 4}}));
  auto bad = SplitPattern::compile("(unclosed", true);
  ASSERT_FALSE(bad.is_ok());
  EXPECT_NE(bad.error().message().find("Split pattern \"(unclosed\": "), std::string::npos);
  // Backtracking without end fails the text, not the process.
  auto slow = SplitPattern::compile("^(\\w+\\s?)*$", true);
  ASSERT_OK(slow);
  auto r = (*slow)->find_all(std::string(40, 'a') + "!");
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message(), "Split pattern exceeded its retry limit of 1000000 steps");
}

// The second step works on the pieces of the first, so the isolated dash reaches the vocabulary as
// its own word, id 20.
TEST(Tokenizer, SplitPreTokenizerInASequence) {
  auto t = make({{"pre_tokenizer",
                  R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"-+"},"behavior":"Isolated","invert":false},{"type":"BertPreTokenizer"}]})"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(ids_of(*t, "the-final", false), (std::vector<uint32_t>{21, 20, 22}));
  // The doubled backslashes are JSON escapes inside a raw string; the pattern receives single
  // ones. Here the retry limit has to come out of the encode call as an error rather than as an
  // unsplit text.
  auto slow = make({{"pre_tokenizer",
                     R"({"type":"Split","pattern":{"Regex":"^(\\w+\\s?)*$"},"behavior":"Removed"})"}});
  ASSERT_TRUE(slow);
  auto r = slow->encode(std::string(40, 'a') + "!", true);
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(r.error().message().find("retry limit"), std::string::npos);
}

// What lies outside the subset is refused when the description is read.
TEST(Tokenizer, RefusesWhatItDoesNotInterpret) {
  // One section at a time is replaced in an otherwise valid description, so the error can come
  // only from that section. The messages are fragments, since the regex library's own text may
  // follow.
  const struct {
    const char* key;
    std::string value;
    const char* message;
  } kCases[] = {
      {"normalizer", R"({"type":"NFKC"})", "normalizer: unsupported type \"NFKC\" (supported: BertNormalizer)"},
      {"pre_tokenizer", R"({"type":"ByteLevel"})", "pre_tokenizer: unsupported type \"ByteLevel\""},
      {"pre_tokenizer", R"({"type":"Split","pattern":{"Regex":"("},"behavior":"Removed"})", "Split pattern \"(\": "},
      {"pre_tokenizer", R"({"type":"Split","pattern":{"Regex":"a"},"behavior":"Sideways"})", "unknown behavior \"Sideways\""},
      {"post_processor", R"({"type":"RobertaProcessing"})", "post_processor: unsupported type \"RobertaProcessing\""},
      {"post_processor", R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[X]","type_id":0}}],"pair":[],"special_tokens":{}})",
       "special token \"[X]\" of the single template is not in special_tokens"},
      {"truncation", R"({"max_length":-1})", "truncation: invalid value for `max_length`"},
      {"padding", R"({"strategy":"Longest"})", "padding: strategy must be"},
      {"padding", R"({"strategy":{"Fixed":1000000}})", "expected an unsigned integer up to 65536"},
      {"added_tokens", R"([{"id":1}])", "added_tokens: missing field `content`"},
  };
  for (const auto& c : kCases) {
    auto t = Tokenizer::from_json(tokenizer_json({{c.key, c.value}}));
    ASSERT_FALSE(t.is_ok()) << c.value;
    EXPECT_NE(t.error().message().find(c.message), std::string::npos)
        << c.value << ": " << t.error().message();
  }
  // These are complete documents, because the helper does not let the model be replaced. The
  // second names no unk_token, and its error shows that "[UNK]" is assumed. 4294967296 is 2^32,
  // one more than an id can hold.
  const struct {
    std::string json;
    const char* message;
  } kModels[] = {
      {R"({"model":{"type":"BPE","vocab":{}}})", "model: unsupported type \"BPE\" (supported: WordPiece)"},
      {R"({"model":{"type":"WordPiece","vocab":{"a":0}}})", "WordPiece unk_token \"[UNK]\" is not in the vocabulary"},
      {R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,"a":1,"a":2}}})", "WordPiece vocabulary names \"a\" twice"},
      {R"({"model":{"type":"WordPiece","vocab":{"[UNK]":4294967296}}})", "expected an unsigned 32-bit integer"},
      {R"({"normalizer":null})", "missing field `model`"},
      {"[]", "expected a tokenizer object"},
  };
  for (const auto& c : kModels) {
    // The documents leave out most sections and still get as far as the model errors, so those
    // sections are optional while the model is not.
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t.is_ok()) << c.json;
    EXPECT_NE(t.error().message().find(c.message), std::string::npos)
        << c.json << ": " << t.error().message();
  }
}

}  // namespace tokenizer_test
}  // namespace
}  // namespace tavrin::embedding
