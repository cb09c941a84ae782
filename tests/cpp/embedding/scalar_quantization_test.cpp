// SQ8 and SQ4 codes, their expansion, and the serialised SQ8 buffer.
#include "embedding/quantization/scalar_quantization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "embedding/quantization/sq8_format.h"

namespace tavrin::embedding {
namespace {
namespace scalar_quantization_test {

using V = std::vector<double>;
using B = std::vector<uint8_t>;

// A code is (x - min) / (max - min) * 255, rounded. For {1, 2, 3, 4} the value 2 gives 1 / 3 * 255
// = 85.
TEST(ScalarQuantization, Sq8Codes) {
  struct Case {
    V input;
    B codes;
    double min, max;
  };
  // A NaN takes no part in the range but keeps its place in the output, with code 0.
  const Case cases[] = {
      {{0, 0.5, 1}, {0, 128, 255}, 0, 1},  // 127.5 rounds away from zero
      {{1, 2, 3, 4}, {0, 85, 170, 255}, 1, 4},
      {{5, 5, 5}, {128, 128, 128}, 5, 5},  // no range: the middle code
      {{NAN, 1, 3}, {0, 0, 255}, 1, 3},    // NaN skipped by the range
  };
  for (const Case& c : cases) {
    auto r = quantize_sq8(c.input);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->codes, c.codes);
    EXPECT_EQ(r->min, c.min);
    EXPECT_EQ(r->max, c.max);
  }
  EXPECT_EQ(quantize_sq8(V{}).error().message(), "Vector cannot be empty");
  EXPECT_EQ(quantize_sq4(V{}).error().message(), "Vector cannot be empty");
}

// Two codes of 0 to 15 share a byte, the first in the high half. For {1, 2, 3, 4, 5} the scaled
// values 0, 3.75, 7.5, 11.25 and 15 round to 0, 4, 8, B and F, and the unused last half is 0.
// Input without a range fills that half with 8 as well.
TEST(ScalarQuantization, Sq4Codes) {
  struct Case {
    V input;
    B codes;
  };
  const Case cases[] = {
      {{2, 2, 2}, {0x88, 0x88}},
      {{0, 0.5, 1}, {0x08, 0xF0}},
      {{1, 2, 3, 4, 5}, {0x04, 0x8B, 0xF0}},
  };
  for (const Case& c : cases) {
    auto r = quantize_sq4(c.input);
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->codes, c.codes);
    // Three and four values both take two bytes, so the count has to be carried beside the codes.
    EXPECT_EQ(r->dim, c.input.size());
  }
}

// Code 128 over -1 to 1 gives 128 / 255 * 2 - 1, slightly above zero: the middle code is not the
// exact middle.
TEST(ScalarQuantization, Dequantise) {
  EXPECT_EQ(dequantize_sq8(B{0, 128, 255}, -1, 1),
            (V{-1, 0.0039215686274509665, 1}));
  EXPECT_EQ(dequantize_sq8(B{}, 0, 1), V{});
  EXPECT_EQ(dequantize_sq4(B{0x08, 0xF0}, -1, 1, 3),
            (V{-1, 0.06666666666666665, 1}));
  // The count follows dim and the bytes there are.
  EXPECT_EQ(dequantize_sq4(B{0x12}, 0, 15, 4).size(), 2u);
  // Three bytes could hold six values; dim cuts them to three.
  EXPECT_EQ(dequantize_sq4(B{1, 2, 3}, 0, 15, 3).size(), 3u);
  EXPECT_EQ(dequantize_sq4(B{1, 2, 3}, 0, 15, 0).size(), 0u);
}

// The range takes two little-endian floats of 4 bytes, then come the codes: 8 + 3 = 11 bytes.
TEST(Sq8Format, RoundTripRoundsTheRangeToFloat) {
  const B bytes = serialize_sq8(B{1, 2, 3}, 0.1, 1);
  ASSERT_EQ(bytes.size(), 11u);
  EXPECT_EQ(B(bytes.begin(), bytes.begin() + 8),
            (B{0xCD, 0xCC, 0xCC, 0x3D, 0x00, 0x00, 0x80, 0x3F}));
  auto back = deserialize_sq8(bytes);
  ASSERT_TRUE(back.is_ok());
  // This is 0.1 after rounding to float and widening back to double, so the original 0.1 would not
  // compare equal.
  EXPECT_EQ(back->min, 0.10000000149011612);
  EXPECT_EQ(back->max, 1.0);
  EXPECT_EQ(back->codes, (B{1, 2, 3}));

  EXPECT_EQ(deserialize_sq8(B(7)).error().message(),
            "SQ8 data too short (need at least 8 bytes for min/max)");
  // Eight bytes are a complete range with no codes, which is accepted.
  EXPECT_TRUE(deserialize_sq8(B(8))->codes.empty());
  // Nothing is validated on the way out.
  EXPECT_TRUE(std::isnan(deserialize_sq8(serialize_sq8(B{}, NAN, 1))->min));
}

}  // namespace scalar_quantization_test
}  // namespace
}  // namespace tavrin::embedding
