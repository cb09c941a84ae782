/*
 * Checks that conversion, addition and multiplication to uint64_t clamp to the ends of the range
 * instead of wrapping.
 */
#include "common/saturating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin {
namespace {
namespace saturating_test {

TEST(Saturating, U64FromDouble) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself already rounds
  // to the expected 9007199254740992.
  const struct {
    double in;
    uint64_t out;
  } cases[] = {
      {0.0, 0},           {-0.0, 0},
      {0.9, 0},           {-5, 0},
      {NAN, 0},           {-INFINITY, 0},
      {1.7, 1},           {9007199254740993.0, 9007199254740992u},
      {18446744073709549568.0, 18446744073709549568u},  // largest below 2^64
      {18446744073709551616.0, kMax},                    // 2^64
      {INFINITY, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(saturating_u64_from_double(c.in), c.out) << c.in;
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  // 2^33 * 2^31 is 2^64, which would wrap to 0.
  EXPECT_EQ(saturating_mul(uint64_t{1} << 33, uint64_t{1} << 31), kMax);
}

}  // namespace saturating_test
}  // namespace
}  // namespace tavrin
