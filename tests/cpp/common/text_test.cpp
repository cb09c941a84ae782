/*
 * Pins how the text helpers quote, trim, cut, validate, compare and hash UTF-8, mostly through
 * tables of input and expected result. Hex escapes spell out the exact bytes, since many inputs
 * are ill-formed on purpose. Lossy conversion, UTF-16 comparison and UTF-16 unit iteration share
 * one rule: an ill-formed byte reads as U+FFFD. The UTF-16 ordering is tested twice, on chosen
 * pairs and then on random texts against encoders written here, so that the expected order does
 * not depend on the function under test.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <random>

#include "common/fnv1a.h"

namespace tavrin {
namespace {
namespace text_test {

TEST(Text, DebugQuoteEscapes) {
  struct Case {
    std::string in, out;
  };
  // The NUL case passes its length of 2, because a std::string built from the bare literal would
  // stop at the first byte and be empty. A printable non-ASCII character passes through unescaped,
  // unlike a control byte such as 0x1B.
  for (const Case& c :
       {Case{"abc", "\"abc\""}, Case{"a\"b", "\"a\\\"b\""},
        Case{"a\\b", "\"a\\\\b\""}, Case{"\n\t\r", "\"\\n\\t\\r\""},
        Case{std::string("\0x", 2), "\"\\0x\""}, Case{"\x1b", "\"\\u{1b}\""},
        Case{"é", "\"é\""}}) {
    EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
  // The literals are split before the letter a because a hex escape takes every hex digit after
  // it: \xA0a would be read as one escape.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xC2\x85\xC2\xA0" "a" "\xE3\x80\x80\xE2\x80\xA8", "a"},  // NEL NBSP / U+3000 U+2028
      {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},  // ZWSP is not
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},  // BOM is not
      {"   ", ""},
      {"", ""},
      {"a\xE3\x80\x80", "a"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\x80", "a\x80"},  // an ill-formed tail stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, MessageValueCutsLongValuesAtACharacter) {
  // 64 bytes is the longest value shown whole. Past that, the suffix gives the size of the full
  // value, not of the part removed.
  const std::string sixty_four(64, 'a');
  EXPECT_EQ(message_value(""), "");
  EXPECT_EQ(message_value(sixty_four), sixty_four);
  EXPECT_EQ(message_value(sixty_four + "b"), sixty_four + "... (65 bytes)");
  // A two-byte character straddling the cut is dropped whole; one that ends
  // at the cut is kept.
  const std::string straddles = std::string(63, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character fills bytes 63 and 64, so a cut at 64 would split it and the text stops
  // at 63. The total is 63 + 2 + 4 = 69.
  EXPECT_EQ(message_value(straddles), std::string(63, 'a') + "... (69 bytes)");
  const std::string ends_at_cut = std::string(62, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(message_value(ends_at_cut),
            std::string(62, 'a') + "\xC3\xA9... (68 bytes)");
  const std::string four_byte = std::string(61, 'a') + "\xF0\x9F\x98\x80";
  // The four-byte character fills bytes 61 to 64: a limit of 64 lacks its last byte and drops it
  // whole, while 65 just fits it.
  EXPECT_EQ(utf8_prefix(four_byte, 64), std::string(61, 'a'));
  EXPECT_EQ(utf8_prefix(four_byte, 65), four_byte);
  // The suffix "... (16777216 bytes)" is 20 characters, so a 16 MiB value still gives a message of
  // only 84 bytes.
  EXPECT_EQ(message_value(std::string(1 << 24, 'x')).size(), 64u + 20u);
  EXPECT_EQ(message_quote("a\"b"), "\"a\\\"b\"");
  // The closing quote comes before the suffix, so the suffix cannot be mistaken for part of the
  // value. The newline is byte 65 and is cut off.
  EXPECT_EQ(message_quote(sixty_four + "\n"),
            "\"" + sixty_four + "\"... (65 bytes)");
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  for (const Case& c : {Case{"", true}, Case{"plain", true}, Case{"é€😀", true},
                        Case{"\xC0\xAF", false},          // overlong
                        Case{"\xED\xA0\x80", false},      // surrogate
                        Case{"\xF4\x90\x80\x80", false},  // above U+10FFFF
                        Case{"\xE2\x82", false},          // cut short
                        Case{"\xFF", false},
                        // Long ASCII runs, read a word at a time, around
                        // the faults and characters.
                        Case{"abcdefgh\xFF", false},
                        Case{"abcdefghijklmnop\xC0\xAFqrstuvwx", false},
                        Case{"abcdefg\xC3\xA9hijklmnopq", true},
                        Case{"abcdefghijklmno\xE2\x82", false},
                        Case{"abcdefghijklmnopqrstuvwxyz012345", true}}) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
  // The literal is split because b is a hex digit and would otherwise extend the \xFF escape.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8ErrorText, NamesTheFirstFaultAndItsLength) {
  // The length covers the bytes that could still begin a character. E2 82 is a valid start that
  // 0x41 breaks, so it counts 2; ED cannot be followed by A0, and C0 can never start a character,
  // so each counts 1. Input that ends inside a character is reported as incomplete, without a
  // length. Indexes are byte offsets.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain é 😀", ""},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xC3\xA9\xC3", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_error_text(c.bytes), c.text);
}

TEST(Text, JsStringOrderIsUtf16CodeUnitOrder) {
  const struct {
    std::string a, b;
    int order;
  } cases[] = {
      {"", "", 0},
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {"B", "a", -1},  // upper case first
      {"\xC3\xA9", "e", 1},
      // U+FF61 against U+1F600: bytes say less, code units (0xFF61 against
      // the surrogate 0xD83D) say greater.
      {"\xEF\xBD\xA1", "\xF0\x9F\x98\x80", 1},
      {"x\xEE\x80\x80", "x\xF0\x90\x80\x80", 1},  // U+E000 > U+10000
      {"\xED\x9F\xBF", "\xF0\x90\x80\x80", -1},   // U+D7FF < U+10000
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", -1},
      {"\xF0\x90\x90\x80", "\xF0\x9F\x98\x80", -1},
      {"a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80y", 1},
      // Ill-formed bytes read as U+FFFD, as a lossy conversion makes them.
      {"\xFF", "\xFE", 0},
      {"\xFF"
       "a",
       "\xFE"
       "b",
       -1},
      {"\xFF", "\xEF\xBF\xBD", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_string_cmp(c.a, c.b), c.order) << c.a << " / " << c.b;
    // Swapping the arguments must negate the result, so each row also tests the opposite
    // direction.
    EXPECT_EQ(js_string_cmp(c.b, c.a), -c.order) << c.b << " / " << c.a;
  }
}

TEST(Text, JsStringOrderAgreesWithUtf16OnRandomTexts) {
  // Texts of tricky characters, encoded to UTF-8 and to UTF-16 here.
  const char32_t alphabet[] = {U'a',   U'b',   0xE9,    0xD7FF,  0xE000,
                               0xFF61, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  auto utf8 = [](const std::u32string& cps) {
    std::string out;
    for (char32_t c : cps) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        // U+FF61 becomes EF BD A1: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  };
  auto utf16 = [](const std::u32string& cps) {
    std::u16string out;
    for (char32_t c : cps) {
      if (c < 0x10000) {
        out += static_cast<char16_t>(c);
      } else {
        // For U+1F600 the offset is 0xF600: its upper bits, 0x3D, give 0xD83D and its low ten,
        // 0x200, give 0xDE00.
        out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      }
    }
    return out;
  };
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto text = [&] {
    // Lengths of 0 to 3 over ten characters make empty texts, equal pairs and shared prefixes
    // common.
    std::u32string cps(rng() % 4, U'a');
    for (char32_t& c : cps) c = alphabet[rng() % std::size(alphabet)];
    return cps;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::u32string a = text(), b = text();
    const int want = utf16(a).compare(utf16(b));
    // compare() promises only the sign of its result, so it is reduced to -1, 0 or 1 before the
    // comparison.
    EXPECT_EQ(js_string_cmp(utf8(a), utf8(b)), (want > 0) - (want < 0));
  }
}

TEST(Text, Utf16UnitsAndTheirFnvHash) {
  std::vector<uint16_t> units;
  for_each_utf16_unit("a\xF0\x9F\x98\x80\xC3\xA9\xFF",
                      [&](uint16_t u) { units.push_back(u); });
  EXPECT_EQ(units, (std::vector<uint16_t>{0x61, 0xD83D, 0xDE00, 0xE9, 0xFFFD}));
  // The JavaScript side's hash over char codes: (h ^ code) * prime, from the
  // offset basis; for "person-1" computed by hand over its bytes.
  uint32_t h = 2166136261u;
  // Every character here is ASCII, so each byte is also one UTF-16 unit and a loop over bytes
  // gives the same hash.
  for (char c : std::string("person-1"))
    h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  EXPECT_EQ(fnv1a_32_utf16("person-1"), h);
  EXPECT_EQ(fnv1a_32_utf16(""), 2166136261u);
  // The character is one unit, 0xE9, and so takes one round; hashing its two UTF-8 bytes would
  // take two and give another value.
  EXPECT_EQ(fnv1a_32_utf16("\xC3\xA9"), (2166136261u ^ 0xE9u) * 16777619u);
}

}  // namespace text_test
}  // namespace
}  // namespace tavrin
