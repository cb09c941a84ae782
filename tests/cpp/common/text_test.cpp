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
                        Case{"\xFF", false}}) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace tavrin
