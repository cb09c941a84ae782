// The closed-form cosine over SQ8 and SQ4 codes: its edge values, agreement
// with the float distance of the dequantised vectors, and the batches.
#include "embedding/quantization/quantized_cosine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "embedding/quantization/scalar_quantization.h"
#include "embedding/vector_math/distance.h"

namespace tavrin::embedding {
namespace {
namespace quantized_cosine_test {

using B = std::vector<uint8_t>;

TEST(QuantizedCosine, Sq8EdgeValues) {
  const B ab{0, 255}, ba{255, 0};
  // Over [0, 1] the codes 0 and 255 stand for 0 and 1, so ab is (0, 1) and ba is (1, 0): identical
  // gives 0, orthogonal gives 1. Over [-1, 1] the same codes become (-1, 1) and (1, -1), which are
  // opposite and give 2.
  EXPECT_EQ(*sq8_cosine_distance({ab, 0, 1}, {ab, 0, 1}), 0.0);
  EXPECT_EQ(*sq8_cosine_distance({ab, 0, 1}, {ba, 0, 1}), 1.0);
  EXPECT_EQ(*sq8_cosine_distance({ab, -1, 1}, {ba, -1, 1}), 2.0);
  // A quantised zero vector has norm 0: distance 1 against anything.
  const B zero{128, 128, 128};
  // With min and max both 0 the step is 0, so code 128 stands for 0 as any other code would.
  EXPECT_EQ(*sq8_cosine_distance({zero, 0, 0}, {B{1, 2, 3}, -5, 9}), 1.0);

  EXPECT_EQ(sq8_cosine_distance({B{}, 0, 1}, {B{}, 0, 1}).error().message(),
            "Vectors cannot be empty");
  EXPECT_EQ(sq8_cosine_distance({B{1}, 0, 1}, {B{1, 2}, 0, 1}).error().message(),
            "Dimension mismatch: 1 vs 2");
}

TEST(QuantizedCosine, Sq4EdgeValues) {
  // Each byte packs two 4-bit codes, here 15 and 0 in opposite orders, so the vectors point in
  // opposite directions whichever nibble is read first. The exact result would be 2; the literal
  // is one rounding step below, so reordering the arithmetic can break this line.
  EXPECT_EQ(*sq4_cosine_distance({B{0x0F}, -1, 1, 2}, {B{0xF0}, -1, 1, 2}),
            1.9999999999999998);
  // Missing codes count as 0 on both sides.
  EXPECT_EQ(*sq4_cosine_distance({B{0xFF}, 0, 1, 4}, {B{0xFF}, 0, 1, 4}),
            2.220446049250313e-16);
  // The sizes in the message are the dim fields, 2 and 3, and not the byte counts, 1 and 2.
  EXPECT_EQ(sq4_cosine_distance({B{1}, 0, 1, 2}, {B{1, 2}, 0, 1, 3})
                .error()
                .message(),
            "Dimension mismatch: 2 vs 3");
  EXPECT_EQ(sq4_cosine_distance({B{}, 0, 1, 0}, {B{}, 0, 1, 0}).error().message(),
            "Vectors cannot be empty");
}

// Codes whose dequantised values are all about 0 (code 255 over [m, 0]):
// the closed-form squared norm cancels to a rounding error that is often
// below 0. It is taken as 0, so the distance is a number, never NaN.
TEST(QuantizedCosine, RoundedNormsNeverGiveNaN) {
  std::mt19937 rng(7);
  // The wide spread of minimums varies how the terms round, so many different leftovers of the
  // cancellation are tried.
  std::uniform_real_distribution<double> d(-1e6, -1e-6);
  const B top(16, 255), other{1, 9, 3, 200, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                              14, 15};
  for (int trial = 0; trial < 2000; ++trial) {
    const double m = d(rng);
    const double r = *sq8_cosine_distance({top, m, 0}, {other, -1, 1});
    ASSERT_FALSE(std::isnan(r)) << m;
    // The range is checked too, because a leftover just above 0 would make a tiny norm, and
    // dividing by it could carry the cosine outside [-1, 1].
    ASSERT_TRUE(r >= 0 && r <= 2) << m;
  }
}

TEST(QuantizedCosine, CloseToTheFloatDistanceOfTheDequantisedVectors) {
  std::mt19937 rng(11);
  std::normal_distribution<double> d(0, 1);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<double> a(384), b(384);
    for (auto& x : a) x = d(rng);
    for (auto& x : b) x = d(rng) + 0.3;
    auto qa = *quantize_sq8(a), qb = *quantize_sq8(b);
    // Both sides start from the same codes, so the loss from quantising cancels out and the
    // tolerance has to cover rounding alone.
    const double exact = *cosine_distance(dequantize_sq8(qa.codes, qa.min, qa.max),
                                          dequantize_sq8(qb.codes, qb.min, qb.max));
    EXPECT_NEAR(*sq8_cosine_distance({qa.codes, qa.min, qa.max},
                                     {qb.codes, qb.min, qb.max}),
                exact, 1e-12);
    auto pa = *quantize_sq4(a), pb = *quantize_sq4(b);
    // The dimension is passed along because two codes share a byte: the byte count cannot tell an
    // odd dimension from the next even one.
    const double exact4 =
        *cosine_distance(dequantize_sq4(pa.codes, pa.min, pa.max, pa.dim),
                         dequantize_sq4(pb.codes, pb.min, pb.max, pb.dim));
    EXPECT_NEAR(*sq4_cosine_distance({pa.codes, pa.min, pa.max, pa.dim},
                                     {pb.codes, pb.min, pb.max, pb.dim}),
                exact4, 1e-12);
  }
}

TEST(QuantizedCosine, BatchesEqualThePairsAndFailWhole) {
  std::mt19937 rng(3);
  for (size_t count : {0u, 63u, 64u, 500u}) {
    std::vector<B> codes(count, B(9));
    std::vector<Sq8Operand> sq8;
    std::vector<Sq4Operand> sq4;
    for (auto& c : codes) {
      for (auto& x : c) x = static_cast<uint8_t>(rng());
      // The minimum falls in -6 to 0 and the maximum in 1 to 5, so the range is not empty or
      // reversed.
      sq8.push_back({c, -1.0 * (rng() % 7), 1.0 + rng() % 5});
      // Nine 4-bit codes fill four bytes and half of a fifth, hence the first 5 of the 9 random
      // bytes.
      sq4.push_back({std::span(c).first(5), 0.5, 3.0, 9});
    }
    const B q{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Sq8Operand query8{q, -2, 2};
    const Sq4Operand query4{std::span(q).first(5), -2, 2, 9};
    auto r8 = sq8_cosine_distance_batch(query8, sq8);
    auto r4 = sq4_cosine_distance_batch(query4, sq4);
    ASSERT_TRUE(r8.is_ok() && r4.is_ok());
    for (size_t i = 0; i < count; ++i) {
      // Exact equality: the batch must do the same arithmetic as the single call, not just come
      // close.
      EXPECT_EQ((*r8)[i], *sq8_cosine_distance(query8, sq8[i]));
      EXPECT_EQ((*r4)[i], *sq4_cosine_distance(query4, sq4[i]));
    }
    if (count == 0) continue;
    // Cuts one operand in the middle to 3 codes. The batch must then return an error instead of
    // the distances of the intact operands. An empty batch has no codes[0] to cut, so it stops
    // before this.
    sq8[count / 2].codes = std::span(codes[0]).first(3);
    EXPECT_EQ(sq8_cosine_distance_batch(query8, sq8).error().message(),
              "Dimension mismatch: 9 vs 3");
  }
}

}  // namespace quantized_cosine_test
}  // namespace
}  // namespace tavrin::embedding
