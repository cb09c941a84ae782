#include "metadata_index/unicode_text.h"

#include <string>
#include <vector>

#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace unicode_text_test {

TEST(LowerCase, FullMappingWithFinalSigma) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},          // ÉTÉ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος (final)
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},              // ΣΑ: not final
      {"\xCE\x91\xCE\xA3 \xCE\x92", "\xCE\xB1\xCF\x82 \xCE\xB2"},  // ΑΣ Β
      {"\xCE\xA3", "\xCF\x83"},                              // alone: not final
      {"\xC4\xB0", "i\xCC\x87"},                             // U+0130: two characters
      {"I", "i"},                                            // no Turkish rule
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},              // U+10400 -> U+10428
      {"\xE1\xBA\x9E", "\xC3\x9F"},                          // ẞ -> ß
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
}

TEST(Utf16Units, LengthsAndUnits) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
  std::vector<uint16_t> units;
  for_each_utf16_unit("a\xF0\x9F\x98\x80\xC3\xA9\xFF",
                      [&](uint16_t u) { units.push_back(u); });
  // An ill-formed byte counts as one U+FFFD.
  EXPECT_EQ(units, (std::vector<uint16_t>{0x61, 0xD83D, 0xDE00, 0xE9, 0xFFFD}));
  EXPECT_TRUE(is_ascii(std::string(17, 'x')));
  EXPECT_FALSE(is_ascii(std::string(15, 'x') + "\xC3\xA9"));
  EXPECT_FALSE(is_ascii("\x80" + std::string(9, 'x')));
}

}  // namespace unicode_text_test
}  // namespace
}  // namespace tavrin::metadata_index
