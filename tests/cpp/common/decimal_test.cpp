/*
 * Checks that parse_decimal_u64 accepts a non-empty run of digits whose value fits in 64 bits and
 * gives nullopt for the other inputs. Overflow goes by value, so leading zeros do not count
 * towards it.
 */
#include "common/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {
namespace decimal_test {

TEST(ParseDecimalU64, DigitsOnlyAndNoOverflow) {
  const struct {
    // Carries its own length, so the "1\0" case keeps the NUL as a second character.
    std::string text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"000000000000000000000018446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1f", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_decimal_u64(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace decimal_test
}  // namespace
}  // namespace tavrin
