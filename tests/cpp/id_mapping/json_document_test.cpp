/*
 * Runs JSON text through the parser and then through the two number conversions that build on it.
 * The parser keeps a number as its written token, so turning it into a double is a separate step
 * with its own range rules, and printing a double without an exponent is another. Most tests are
 * tables of input and exact expected output, error positions included, so a reworded message or a
 * shifted column fails here.
 */
#include "id_mapping/json_document.h"

#include <cmath>
#include <limits>
#include <string>

#include "id_mapping/json_value_text.h"
#include "test_util.h"

namespace tavrin::id_mapping {
namespace {

using Kind = JsonDocument::Kind;

// One document holds every kind of value, with whitespace before and after it, so all of them pass
// through a single parse.
TEST(JsonDocument, ParsesEveryKindAndKeepsNumberTokensAsWritten) {
  auto doc = JsonDocument::parse(
      " {\"n\":null,\"t\":true,\"f\":false,\"i\":18446744073709551615,"
      "\"x\":-1.5e-3,\"s\":\"a\\\"\\\\\\/"
      "\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\","
      "\"a\":[[],{},[1]],\"s\":\"last\"}\r\n\t");
  ASSERT_TRUE(doc.is_ok()) << doc.error();
  const auto& root = doc->root();
  ASSERT_EQ(root.kind, Kind::kObject);
  // Members stay in written order with duplicates kept, while find answers with the last match.
  // That is why the first "s" is reached by index 5 further down.
  EXPECT_EQ(doc->members(root).size(), 8u);  // the repeated "s" included
  EXPECT_EQ(doc->find(root, "n")->kind, Kind::kNull);
  EXPECT_TRUE(doc->find(root, "t")->boolean);
  EXPECT_FALSE(doc->find(root, "f")->boolean);
  // As a double this token would round to 2^64, so comparing the text proves that no digit was
  // lost.
  EXPECT_EQ(doc->find(root, "i")->text, "18446744073709551615");
  EXPECT_EQ(doc->find(root, "x")->text, "-1.5e-3");
  EXPECT_EQ(doc->find(root, "s")->text, "last");  // the later one
  EXPECT_EQ(doc->members(root)[5].value.text,
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  const auto* a = doc->find(root, "a");
  ASSERT_EQ(a->kind, Kind::kArray);
  ASSERT_EQ(doc->elements(*a).size(), 3u);
  EXPECT_EQ(doc->elements(*a)[0].value.kind, Kind::kArray);
  EXPECT_EQ(doc->elements(*a)[1].value.kind, Kind::kObject);
  EXPECT_EQ(doc->elements(doc->elements(*a)[2].value)[0].value.text, "1");
  EXPECT_EQ(doc->find(root, "missing"), nullptr);
}

TEST(JsonDocument, RefusesMalformedTextWithAPosition) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "unexpected end of input, expected a value at line 1 column 1"},
      {"{\"a\":1,}", "expected a string member name at line 1 column 8"},
      {"{\"a\" 1}", "expected ':' after a member name at line 1 column 6"},
      {"[1 2]", "expected ',' or ']' in an array at line 1 column 4"},
      {"{\"a\":1\n \"b\":2}",
       "expected ',' or '}' in an object at line 2 column 2"},
      {"[1,", "unexpected end of input, expected a value at line 1 column 4"},
      {"{\"a\":1", "unexpected end of input in an object at line 1 column 7"},
      {"\"abc", "unexpected end of input in a string at line 1 column 5"},
      {"tru", "invalid literal, expected a value at line 1 column 1"},
      {"nul", "invalid literal, expected a value at line 1 column 1"},
      {"{} {}", "trailing characters after the value at line 1 column 4"},
      {"'a'", "expected a value at line 1 column 1"},
      {"01", "trailing characters after the value at line 1 column 2"},
      {"-", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e+", "invalid number at line 1 column 4"},
      {"+1", "expected a value at line 1 column 1"},
      {"1e309", "number out of range at line 1 column 1"},
      {"-" + std::string(400, '9'), "number out of range at line 1 column 1"},
      {"\"a\tb\"", "control character in a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape in a string at line 1 column 3"},
      {"\"\\u12g4\"", "invalid \\u escape in a string at line 1 column 6"},
      {"\"\\udc00\"",
       "unpaired low surrogate in a \\u escape at line 1 column 8"},
      {"\"\\ud800\"",
       "unpaired high surrogate in a \\u escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"",
       "unpaired high surrogate in a \\u escape at line 1 column 14"},
      {"\"\xc3\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected a value at line 1 column 1"},
      {std::string(129, '[') + std::string(129, ']'),
       "arrays and objects nested too deeply at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto doc = JsonDocument::parse(c.text);
    // The error may be read only after a failed parse, so this has to stop the test.
    ASSERT_FALSE(doc.is_ok()) << c.text;
    EXPECT_EQ(doc.error(), c.message) << c.text;
  }
  // Depth 128 is the deepest accepted; the table's 129 brackets fail at column 129, on the very
  // bracket that goes too deep.
  EXPECT_TRUE(JsonDocument::parse(std::string(128, '[') + std::string(128, ']'))
                  .is_ok());
}

// Underflow and overflow are treated differently: 1e-400 becomes a zero that keeps its sign, while
// 1e309 is refused.
TEST(JsonDocument, NumberTokensToDoubles) {
  const struct {
    const char* token;
    double value;
  } cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"2.5", 2.5},
      {"1e308", 1e308},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.00000000000000000000000000000000000000000001e-300", 0.0},
      {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : cases) {
    // The 7 matches no row, so a call that returned true without storing a result would be caught.
    double d = 7;
    ASSERT_TRUE(json_number_to_double(c.token, &d)) << c.token;
    EXPECT_EQ(d, c.value) << c.token;
    // -0.0 == 0.0 holds, so the comparison above cannot tell the two zeros apart.
    EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.token;
  }
  double d;
  EXPECT_FALSE(json_number_to_double("1e309", &d));
  // This equals 1e309, so the range check has to weigh the leading zeros along with the exponent.
  EXPECT_FALSE(json_number_to_double("0.0001e313", &d));
  // The exponent itself does not fit in 64 bits and must still count as out of range, not wrap to
  // a small one.
  EXPECT_FALSE(json_number_to_double("-1e99999999999999999999", &d));
}

// The digits are the fewest that read back as the same double, padded with zeros to the right
// magnitude. So 2^64 prints as 18446744073709552000, not as its exact value ending in 551616.
TEST(JsonValueText, PlainDecimalUsesShortestDigitsWithoutExponent) {
  const struct {
    double x;
    std::string text;
  } cases[] = {
      {-5, "-5"},
      {2.5, "2.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e-7, "0.0000001"},
      {-1.5e-10, "-0.00000000015"},
      {1e20, "100000000000000000000"},
      {1e21, "1000000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.x), c.text);
}

}  // namespace
}  // namespace tavrin::id_mapping
