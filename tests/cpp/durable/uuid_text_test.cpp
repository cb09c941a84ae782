/*
 * Checks the conversions between 16-byte UUIDs and their text. Two parsers are covered: a lenient
 * one that ignores where hyphens stand and explains a refusal in its error, and a strict one that
 * takes only the 36-byte hyphenated form. Formatting is checked against fixed texts, by parsing
 * its output back, and against a simple printf version. A list that stores formatted texts in one
 * run of characters is covered too.
 */
#include "durable/uuid_text.h"

#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin::durable {
namespace {
namespace uuid_text_test {

// Each hex digit appears twice in a row, and each byte differs from the others, so a swapped or
// skipped byte shows up in a comparison.
constexpr UuidBytes kSample = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Hyphens are skipped wherever they stand, even at the start, at the end or between the two digits
// of one byte, and letter case may be mixed.
TEST(UuidText, ParsesHexWithHyphensAnywhere) {
  const char* accepted[] = {
      "00112233-4455-6677-8899-aabbccddeeff",
      "00112233445566778899AABBCCDDEEFF",
      "0011-2233-4455-6677-8899-aabb-ccdd-eeff",
      "00112233445566778899aabbccddeeff---",
      "-0-0112233445566778899aAbBcCdDeEfF",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    auto bytes = parse_uuid_hex(text);
    ASSERT_OK(bytes);
    EXPECT_EQ(*bytes, kSample) << text;
  }
}

TEST(UuidText, RefusesAnythingButExactly32HexDigits) {
  // Only the digits count toward 32. The case ending in C3 A9 has the usual 36 bytes, but two of
  // them are a non-ASCII letter, which leaves 30 digits.
  const std::string refused[] = {
      "",
      "abc",
      "{00112233-4455-6677-8899-aabbccddeeff}",
      "00112233-4455-6677-8899-aabbccddeef",    // 31 digits
      "00112233-4455-6677-8899-aabbccddeeff0",  // 33 digits
      "00112233 4455 6677 8899 aabbccddeeff",
      "00112233-4455-6677-8899-aabbccddeefg",
      "00112233-4455-6677-8899-aabbccddee\xC3\xA9",
      "--------",
  };
  for (const std::string& text : refused) {
    auto bytes = parse_uuid_hex(text);
    ASSERT_FALSE(bytes.is_ok()) << text;
    EXPECT_EQ(bytes.error().code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(bytes.error().message(),
              "invalid UUID string " + text +
                  ": expected 32 hex digits (hyphens optional)");
  }
  // Ill-formed UTF-8 in the input is not copied raw into the message.
  EXPECT_EQ(parse_uuid_hex("ab\xFF").error().message(),
            "invalid UUID string ab\xEF\xBF\xBD: expected 32 hex digits "
            "(hyphens optional)");
}

TEST(UuidText, FormatsLowercaseHyphenatedAndRoundTrips) {
  EXPECT_EQ(format_uuid(kSample), "00112233-4455-6677-8899-aabbccddeeff");
  UuidBytes ones;
  ones.fill(0xF0);
  EXPECT_EQ(format_uuid(ones), "f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f0f0");
  for (uint8_t seed : {0, 7, 200}) {
    UuidBytes bytes;
    // The cast wraps modulo 256, which spreads the values: with seed 200, byte 2 is 274 and
    // becomes 18.
    for (size_t i = 0; i < 16; ++i)
      bytes[i] = static_cast<uint8_t>(seed + i * 37);
    auto back = parse_uuid_hex(format_uuid(bytes));
    ASSERT_OK(back);
    EXPECT_EQ(*back, bytes);
  }
}

// Every byte value at every position, against a plain formatter.
TEST(UuidText, FormatsEveryByteValueAtEveryPosition) {
  for (size_t pos = 0; pos < 16; ++pos)
    for (int v = 0; v < 256; ++v) {
      UuidBytes bytes;
      // The other bytes change with v and with their position, so output taken from the wrong byte
      // is likely to differ. Negative results wrap: v = 255 and i = 1 give -1, stored as 255.
      for (size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<uint8_t>(i == pos ? v : 255 - v - i);
      std::string expected;
      for (size_t i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which makes groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) expected += '-';
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        expected += two;
      }
      ASSERT_EQ(format_uuid(bytes), expected) << pos << " " << v;
    }
}

// Each text is 36 characters and nothing separates them, so entry 1 starts at character 36 and
// three entries take 108. Order and duplicates are kept.
TEST(UuidText, TextListHoldsTextsBackToBack) {
  UuidTextList list;
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(list.to_strings().empty());
  UuidBytes ones;
  ones.fill(0xF0);
  list.push_back(kSample);
  list.push_back(ones);
  list.push_back(kSample);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], "f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f0f0");
  EXPECT_EQ(list.chars(),
            "00112233-4455-6677-8899-aabbccddeeff"
            "f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f0f0"
            "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(list.to_strings(),
            (std::vector<std::string>{format_uuid(kSample), format_uuid(ones),
                                      format_uuid(kSample)}));
}

// Letter case is free, but length and hyphen positions are fixed. Several refused texts are
// exactly 36 bytes long, so a length check alone would let them through. The one with a NUL gets
// an explicit length, since a string built from the bare literal would end at the NUL.
TEST(UuidText, CanonicalFormOnly) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", true},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
      {"00112233-4455-6677-8899-aAbBcCdDeEfF", true},
      // Forms the lenient parser takes.
      {"00112233445566778899aabbccddeeff", false},
      {"0011-2233-4455-6677-8899-aabb-ccdd-eeff", false},
      {"001122334-455-6677-8899-aabbccddeeff", false},  // dash moved
      // 36 bytes with a fifth dash in place of a digit.
      {"00-12233-4455-6677-8899-aabbccddeeff", false},
      {"00112233-4455-6677-8899-aabbccddeefg", false},
      {"00112233-4455-6677-8899-aabbccddeef", false},    // 35 bytes
      {"00112233-4455-6677-8899-aabbccddeeff0", false},  // 37 bytes
      {"{0112233-4455-6677-8899-aabbccddeeff", false},
      {"00112233_4455-6677-8899-aabbccddeeff", false},
      {"00112233-4455-6677-8899-aabbccddee\xC3\xA9", false},
      {std::string("00112233-4455-6677-8899-aabbccddee\0f", 36), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bytes = parse_canonical_uuid(c.text);
    // An assert, because the dereference below needs a value.
    ASSERT_EQ(bytes.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(*bytes, kSample);
    }
  }
}

}  // namespace uuid_text_test
}  // namespace
}  // namespace tavrin::durable
