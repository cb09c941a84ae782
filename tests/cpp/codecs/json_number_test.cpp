/*
 * Checks the conversions between JSON number tokens, doubles and text. Tables of fixed cases pin
 * the edges, and two randomised tests compare against independent references: strtod for reading,
 * and the shortest scientific digits for writing. Writing has two styles, a plain decimal without
 * an exponent and a compact JSON form that turns to an exponent for very small or large values.
 * The random seeds are fixed, so a failing token or value comes up again on the next run.
 */
#include "codecs/json_number.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codecs/js_number_text.h"

#include "test_util.h"

namespace tavrin::codecs {
namespace {
namespace json_number_test {

TEST(JsonNumber, TokensToDoubles) {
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
    // Starts at a value that no case expects, so a call that returns true without storing a result
    // is noticed.
    double d = 7;
    ASSERT_TRUE(json_number_to_double(c.token, &d)) << c.token;
    EXPECT_EQ(d, c.value) << c.token;
    // 0.0 and -0.0 compare equal, so the sign needs its own check. It is what separates "-1e-400",
    // which underflows to -0.0, from "1e-400".
    EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.token;
  }
  double d;
  // Overflow is refused rather than read as infinity, while underflow above gives a signed zero.
  // "0.0001e313" equals 1e309, so the written exponent alone does not decide the range, and the
  // last exponent is too large even for a 64-bit integer.
  EXPECT_FALSE(json_number_to_double("1e309", &d));
  EXPECT_FALSE(json_number_to_double("0.0001e313", &d));
  EXPECT_FALSE(json_number_to_double("-1e99999999999999999999", &d));
}

TEST(JsonNumber, ShortTokensReadAsTheCLibraryReadsThem) {
  // Tokens on both sides of the exact-decimal path's bounds (2^53, 10^22,
  // leading and trailing zeros), against strtod.
  std::mt19937_64 rng(5);
  const char* shapes[] = {"%s%llu",    "%s%llu.%llu",    "%s0.%s%llu",
                          "%s%llue%d", "%s%llu.%llue%d", "%s%llu.%llu0000"};
  for (int i = 0; i < 200000; ++i) {
    const char* sign = rng() % 2 ? "-" : "";
    // The random shift of 0 to 63 bits varies the length: a shift of 60 leaves a value of at most
    // 15, a shift of 0 up to 20 digits.
    const unsigned long long a = rng() >> (rng() % 64);
    const unsigned long long b = rng() >> (rng() % 64);
    // Runs from -30 to 29, past 22 in both directions. The largest token is near 1.8e19 * 1e29,
    // far below overflow, so each one must be accepted.
    const int e = static_cast<int>(rng() % 60) - 30;
    const std::string zeros(rng() % 25, '0');
    // The longest token is 47 characters: a sign, "0.", 24 zeros and 20 digits.
    char token[128];
    switch (i % 6) {
      case 0:
        std::snprintf(token, sizeof token, shapes[0], sign, a);
        break;
      case 1:
        std::snprintf(token, sizeof token, shapes[1], sign, a, b);
        break;
      case 2:
        std::snprintf(token, sizeof token, shapes[2], sign, zeros.c_str(), b);
        break;
      case 3:
        std::snprintf(token, sizeof token, shapes[3], sign, a, e);
        break;
      case 4:
        std::snprintf(token, sizeof token, shapes[4], sign, a, b, e);
        break;
      default:
        std::snprintf(token, sizeof token, shapes[5], sign, a, b);
        break;
    }
    double got = 7;
    ASSERT_TRUE(json_number_to_double(token, &got)) << token;
    const double want = std::strtod(token, nullptr);
    ASSERT_EQ(got, want) << token;
    ASSERT_EQ(std::signbit(got), std::signbit(want)) << token;
  }
}

// The digits are the fewest that read back as the same double, filled up with zeros. 2^64
// therefore prints as 18446744073709552 and three zeros, not as its exact value.
TEST(JsonNumber, PlainDecimalUsesShortestDigitsWithoutExponent) {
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

// Integers from -2^63 to 2^64 - 1 keep their text. 2^64 is one too many and goes through a double,
// as do tokens with a fraction or an exponent, so 2.50 loses its last zero.
TEST(JsonNumber, TokenTextKeepsIntegersAsWritten) {
  EXPECT_EQ(number_token_text("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(number_token_text("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(number_token_text("-0"), "-0");
  EXPECT_EQ(number_token_text("18446744073709551616"), "18446744073709552000");
  EXPECT_EQ(number_token_text("2.50"), "2.5");
  EXPECT_EQ(number_token_text("1E2"), "100");
}

}  // namespace json_number_test
}  // namespace
}  // namespace tavrin::codecs

namespace tavrin::codecs {
namespace {
namespace json_number_test {

// The integer -0 loses its sign here, but -0.0 keeps it. Tokens that pass through a double stay
// recognisable as such by ".0" or an exponent: 1.5e3 becomes 1500.0.
TEST(JsonNumber, CompactOutputText) {
  const struct {
    const char* token;
    std::string text;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"42", "42"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"1500.0", "1500.0"},
      {"1.5e3", "1500.0"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"123.456", "123.456"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"-2.5e300", "-2.5e+300"},
      {"1E2", "100.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_number_text(c.token), c.text) << c.token;
}

}  // namespace json_number_test
}  // namespace
}  // namespace tavrin::codecs

namespace tavrin::codecs {
namespace {
namespace json_number_test {

// The texts built from the shortest scientific digits alone, the rule the
// faster paths must agree with.
std::string plain_reference(double x) {
  std::string out = std::signbit(x) ? "-" : "";
  if (x == 0) return out + "0";
  const codecs::ShortestDigits d = codecs::shortest_digits(x);
  const std::string digits(d.digits, d.count);
  // The value is 0.digits times 10^point. For 1e-7 the digit is 1 and point is -6, so six zeros
  // stand between the decimal point and the 1.
  if (d.point <= 0) return out + "0." + std::string(-d.point, '0') + digits;
  // For 1e20 there is one digit and point is 21, so twenty zeros follow it.
  if (d.point >= d.count)
    return out + digits + std::string(d.point - d.count, '0');
  return out + digits.substr(0, d.point) + "." + digits.substr(d.point);
}

std::string json_reference(double x) {
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  const codecs::ShortestDigits d = codecs::shortest_digits(x);
  // Scientific notation has one digit before the point, hence the 1 taken off. 1e15 has exponent
  // 15 and stays plain; 1e16 has 16 and becomes "1e+16". At the small end 0.00001 (-5) stays plain
  // and 0.000001 (-6) does not.
  const int exponent = d.point - 1;
  if (exponent < -5 || exponent > 15) {
    std::string out = std::signbit(x) ? "-" : "";
    out += d.digits[0];
    if (d.count > 1) out += "." + std::string(d.digits + 1, d.count - 1);
    return out + (exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(exponent));
  }
  std::string out = plain_reference(x);
  return d.point >= d.count ? out + ".0" : out;
}

TEST(JsonNumber, FastPathsAgreeWithShortestDigits) {
  std::mt19937_64 rng(11);
  std::vector<double> xs = {1e15, 1234567890123456.0, 9007199254740993.0,
                            1e16, 0.00001, 0.0000099999, 1e-5, 123.456,
                            -0.1, 5e-324, 1.7976931348623157e308};
  for (int i = 0; i < 20000; ++i) {
    const int scale = static_cast<int>(rng() % 40) - 20;
    const double mantissa = static_cast<double>(rng() % 100000000) / 1000;
    xs.push_back((rng() % 2 ? -1 : 1) * mantissa * std::pow(10.0, scale));
    // The mask clears the sign bit and the lowest exponent bit. The exponent can then never be all
    // ones, which rules out infinity and NaN, neither of which has digits to compare.
    xs.push_back(std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFFull));
  }
  for (double x : xs) {
    EXPECT_EQ(plain_decimal(x), plain_reference(x)) << x;
    EXPECT_EQ(json_double_text(x), json_reference(x)) << x;
  }
}

}  // namespace json_number_test
}  // namespace
}  // namespace tavrin::codecs
