// The C interface, called through its header as a native caller would.
#include "embedding/c_api/tavrin.h"

#include <gtest/gtest.h>

#include <vector>

#include "embedding/quantization/quantized_cosine.h"
#include "embedding/vector_math/distance.h"

namespace tavrin::embedding {
namespace {
namespace c_api_test {

// A distance is never negative here, so -1 can stand for refused input. A zero vector is valid
// input and gives 2, not -1.
TEST(CApi, DistancesRefuseNullAndEmptyInput) {
  const double a[] = {1, 2, 3}, b[] = {4, -5, 6}, zero[] = {0, 0, 0};
  EXPECT_EQ(tavrin_cosine_distance(nullptr, b, 3), -1.0);
  EXPECT_EQ(tavrin_cosine_distance(a, nullptr, 3), -1.0);
  EXPECT_EQ(tavrin_cosine_distance(a, b, 0), -1.0);
  EXPECT_EQ(tavrin_euclidean_distance(nullptr, b, 3), -1.0);
  EXPECT_EQ(tavrin_euclidean_distance(a, b, 0), -1.0);
  EXPECT_EQ(tavrin_cosine_distance(a, zero, 3), 2.0);
  // Exact equality is intended, because the C call must give the same double as the C++ function.
  // The differences are -3, 7 and -3, so the result is the root of 67.
  EXPECT_EQ(tavrin_euclidean_distance(a, b, 3),
            *euclidean_distance(std::vector<double>(a, a + 3),
                                std::vector<double>(b, b + 3)));
  EXPECT_EQ(tavrin_cosine_distance(a, b, 3),
            *cosine_distance(std::vector<double>(a, a + 3),
                             std::vector<double>(b, b + 3)));
}

// After the length come two numbers that belong to `a` and then two that belong to `b`. The
// different pairs, -1 and 2 against 0.5 and 3, would expose swapped arguments.
TEST(CApi, Sq8DistanceEqualsTheJavaScriptFunction) {
  const uint8_t a[] = {0, 17, 255, 90}, b[] = {3, 200, 1, 90};
  EXPECT_EQ(tavrin_cosine_distance_sq8(nullptr, b, 4, 0, 1, 0, 1), -1.0);
  EXPECT_EQ(tavrin_cosine_distance_sq8(a, b, 0, 0, 1, 0, 1), -1.0);
  EXPECT_EQ(tavrin_cosine_distance_sq8(a, b, 4, -1, 2, 0.5, 3),
            *sq8_cosine_distance({{a, 4}, -1, 2}, {{b, 4}, 0.5, 3}));
}

// The bitmap behaves as a set: adding 7 twice counts once, and removing the absent 8 changes
// nothing.
TEST(CApi, Roaring32Handles) {
  tavrin_roaring32* r = tavrin_roaring_create();
  EXPECT_EQ(tavrin_roaring_cardinality(r), 0u);
  EXPECT_FALSE(tavrin_roaring_contains(r, 7));
  tavrin_roaring_add(r, 7);
  tavrin_roaring_add(r, 7);
  EXPECT_EQ(tavrin_roaring_cardinality(r), 1u);
  EXPECT_TRUE(tavrin_roaring_contains(r, 7));
  tavrin_roaring_remove(r, 8);
  EXPECT_EQ(tavrin_roaring_cardinality(r), 1u);
  tavrin_roaring_remove(r, 7);
  EXPECT_EQ(tavrin_roaring_cardinality(r), 0u);
  tavrin_roaring_free(r);
}

TEST(CApi, Roaring64Handles) {
  // `high` has the same low 32 bits as the value 1, so a cardinality of 3 shows that values are
  // not cut to 32 bits.
  const uint64_t high = (uint64_t{1} << 32) + 1, top = uint64_t{1} << 63;
  tavrin_roaring64* r = tavrin_roaring64_create();
  EXPECT_EQ(tavrin_roaring64_cardinality(r), 0u);
  for (uint64_t v : {uint64_t{1}, high, top}) tavrin_roaring64_add(r, v);
  EXPECT_EQ(tavrin_roaring64_cardinality(r), 3u);
  for (uint64_t v : {uint64_t{1}, high, top})
    EXPECT_TRUE(tavrin_roaring64_contains(r, v));
  // This value shares its upper half with `high` and its lower half with `top`, yet it was not
  // added.
  EXPECT_FALSE(tavrin_roaring64_contains(r, uint64_t{1} << 32));
  tavrin_roaring64_remove(r, high);
  EXPECT_EQ(tavrin_roaring64_cardinality(r), 2u);
  tavrin_roaring64_free(r);
}

// On a null handle, queries answer as for an empty set, and changes and frees return without
// effect.
TEST(CApi, NullHandlesDoNothing) {
  tavrin_roaring_add(nullptr, 1);
  tavrin_roaring_remove(nullptr, 1);
  EXPECT_FALSE(tavrin_roaring_contains(nullptr, 1));
  EXPECT_EQ(tavrin_roaring_cardinality(nullptr), 0u);
  tavrin_roaring_free(nullptr);
  tavrin_roaring64_add(nullptr, 1);
  tavrin_roaring64_remove(nullptr, 1);
  EXPECT_FALSE(tavrin_roaring64_contains(nullptr, 1));
  EXPECT_EQ(tavrin_roaring64_cardinality(nullptr), 0u);
  tavrin_roaring64_free(nullptr);
}

}  // namespace c_api_test
}  // namespace
}  // namespace tavrin::embedding
