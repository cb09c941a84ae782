// The C interface, called through its header as a native caller would.
#include "embedding/c_api/tavrin.h"

#include <gtest/gtest.h>

#include <vector>

#include "embedding/quantization/quantized_cosine.h"
#include "embedding/vector_math/distance.h"

namespace tavrin::embedding {
namespace {

TEST(CApi, DistancesRefuseNullAndEmptyInput) {
  const double a[] = {1, 2, 3}, b[] = {4, -5, 6}, zero[] = {0, 0, 0};
  EXPECT_EQ(tavrin_cosine_distance(nullptr, b, 3), -1.0);
  EXPECT_EQ(tavrin_cosine_distance(a, nullptr, 3), -1.0);
  EXPECT_EQ(tavrin_cosine_distance(a, b, 0), -1.0);
  EXPECT_EQ(tavrin_euclidean_distance(nullptr, b, 3), -1.0);
  EXPECT_EQ(tavrin_euclidean_distance(a, b, 0), -1.0);
  EXPECT_EQ(tavrin_cosine_distance(a, zero, 3), 2.0);
  EXPECT_EQ(tavrin_euclidean_distance(a, b, 3),
            *euclidean_distance(std::vector<double>(a, a + 3),
                                std::vector<double>(b, b + 3)));
  EXPECT_EQ(tavrin_cosine_distance(a, b, 3),
            *cosine_distance(std::vector<double>(a, a + 3),
                             std::vector<double>(b, b + 3)));
}

TEST(CApi, Sq8DistanceEqualsTheJavaScriptFunction) {
  const uint8_t a[] = {0, 17, 255, 90}, b[] = {3, 200, 1, 90};
  EXPECT_EQ(tavrin_cosine_distance_sq8(nullptr, b, 4, 0, 1, 0, 1), -1.0);
  EXPECT_EQ(tavrin_cosine_distance_sq8(a, b, 0, 0, 1, 0, 1), -1.0);
  EXPECT_EQ(tavrin_cosine_distance_sq8(a, b, 4, -1, 2, 0.5, 3),
            *sq8_cosine_distance({{a, 4}, -1, 2}, {{b, 4}, 0.5, 3}));
}

}  // namespace
}  // namespace tavrin::embedding
