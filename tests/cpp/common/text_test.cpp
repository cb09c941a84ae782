#include "common/text.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Text, DebugQuoteEscapes) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"abc", "\"abc\""}, Case{"a\"b", "\"a\\\"b\""},
        Case{"a\\b", "\"a\\\\b\""}, Case{"\n\t\r", "\"\\n\\t\\r\""},
        Case{std::string("\0x", 2), "\"\\0x\""}, Case{"\x1b", "\"\\u{1b}\""},
        Case{"é", "\"é\""}}) {
    EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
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
  const std::string sixty_four(64, 'a');
  EXPECT_EQ(message_value(""), "");
  EXPECT_EQ(message_value(sixty_four), sixty_four);
  EXPECT_EQ(message_value(sixty_four + "b"), sixty_four + "... (65 bytes)");
  // A two-byte character straddling the cut is dropped whole; one that ends
  // at the cut is kept.
  const std::string straddles = std::string(63, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(message_value(straddles), std::string(63, 'a') + "... (69 bytes)");
  const std::string ends_at_cut = std::string(62, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(message_value(ends_at_cut),
            std::string(62, 'a') + "\xC3\xA9... (68 bytes)");
  const std::string four_byte = std::string(61, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_prefix(four_byte, 64), std::string(61, 'a'));
  EXPECT_EQ(utf8_prefix(four_byte, 65), four_byte);
  EXPECT_EQ(message_value(std::string(1 << 24, 'x')).size(), 64u + 20u);
  EXPECT_EQ(message_quote("a\"b"), "\"a\\\"b\"");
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
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8ErrorText, NamesTheFirstFaultAndItsLength) {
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

}  // namespace
}  // namespace tavrin
