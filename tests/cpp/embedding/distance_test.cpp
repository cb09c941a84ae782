// The five pair measures on their edge values, and the batch forms equal
// to the pair measures on and off the pool.
#include "embedding/vector_math/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace tavrin::embedding {
namespace {
namespace distance_test {

using V = std::vector<double>;

bool negative_zero(double x) { return x == 0.0 && std::signbit(x); }

TEST(Distance, EdgeValues) {
  // Lengths that differ: similarity 0, every distance refused.
  EXPECT_EQ(cosine_similarity(V{1, 2}, V{1, 2, 3}), 0.0);
  for (auto* f : {cosine_distance, euclidean_distance, manhattan_distance,
                  dot_product_distance}) {
    auto r = f(V{1, 2}, V{1, 2, 3});
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().message(), "Vectors must have the same dimensions");
  }
  // Empty and zero vectors.
  EXPECT_EQ(cosine_similarity(V{}, V{}), 0.0);
  EXPECT_EQ(*cosine_distance(V{}, V{}), 2.0);
  EXPECT_EQ(cosine_similarity(V{0, 0}, V{1, 1}), 0.0);
  EXPECT_EQ(*cosine_distance(V{0, 0}, V{1, 1}), 2.0);
  EXPECT_TRUE(negative_zero(*euclidean_distance(V{}, V{})));
  EXPECT_TRUE(negative_zero(*manhattan_distance(V{}, V{})));
  const double dot_empty = *dot_product_distance(V{}, V{});
  EXPECT_TRUE(dot_empty == 0.0 && !std::signbit(dot_empty));
  // The denominator is the product of two roots, never clamped.
  EXPECT_EQ(*cosine_distance(V{1, 1}, V{1, 1}), 2.220446049250313e-16);
  EXPECT_EQ(*cosine_distance(V{1, 2}, V{2, 4}), 2.220446049250313e-16);
  EXPECT_EQ(*cosine_distance(V{1, 0}, V{-1, 0}), 2.0);
  EXPECT_EQ(*euclidean_distance(V{0, 0}, V{3, 4}), 5.0);
  EXPECT_EQ(*manhattan_distance(V{0, 0}, V{3, -4}), 7.0);
  EXPECT_EQ(*dot_product_distance(V{1, 2}, V{3, 4}), -11.0);
  EXPECT_TRUE(std::isnan(*euclidean_distance(V{NAN}, V{1})));
}

// Vectors whose sums round differently in any other order.
std::vector<V> random_vectors(size_t count, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1e3, 1e3);
  std::vector<V> out(count, V(dim));
  for (auto& v : out)
    for (auto& x : v) x = d(rng) * std::pow(10.0, d(rng) / 200);
  return out;
}

TEST(Distance, BatchesEqualThePairMeasuresBitForBit) {
  const V query = random_vectors(1, 77, 1)[0];
  for (size_t count : {0u, 1u, 5u, 63u, 64u, 1001u}) {
    SCOPED_TRACE(count);
    const auto vectors = random_vectors(count, 77, 2);
    std::vector<Vector> spans(vectors.begin(), vectors.end());
    auto cos = cosine_distance_batch(query, spans);
    auto l2 = euclidean_distance_batch(query, spans);
    ASSERT_TRUE(cos.is_ok() && l2.is_ok());
    ASSERT_EQ(cos->size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ((*cos)[i], *cosine_distance(query, vectors[i])) << i;
      EXPECT_EQ((*l2)[i], *euclidean_distance(query, vectors[i])) << i;
    }
  }
}

TEST(Distance, BatchEdges) {
  // An empty query against empty vectors is not refused.
  const std::vector<Vector> empties(2, Vector{});
  EXPECT_EQ(*cosine_distance_batch(Vector{}, empties), (V{2, 2}));
  auto l2 = euclidean_distance_batch(Vector{}, std::span(empties).first(1));
  ASSERT_EQ(l2->size(), 1u);
  EXPECT_TRUE(negative_zero((*l2)[0]));
  // One vector of another length anywhere fails the whole batch.
  for (size_t bad : {0u, 500u, 999u}) {
    auto vectors = random_vectors(1000, 8, 3);
    vectors[bad].pop_back();
    std::vector<Vector> spans(vectors.begin(), vectors.end());
    auto r = cosine_distance_batch(V(8, 1.0), spans);
    ASSERT_FALSE(r.is_ok()) << bad;
    EXPECT_EQ(r.error().message(), "Vectors must have the same dimensions");
    EXPECT_FALSE(euclidean_distance_batch(V(8, 1.0), spans).is_ok());
  }
}

}  // namespace distance_test
}  // namespace
}  // namespace tavrin::embedding
