// Distances between vectors of 64-bit floats: cosine similarity and
// distance, Euclidean, Manhattan and dot-product distance, and the batch
// forms that compare one query with many vectors.
//
// Results are reproducible bit for bit: every sum is one accumulator filled
// in element order with a separate multiply and add per term (never a fused
// multiply-add, never several lanes per sum). The cosine sums start at +0,
// the others at -0, which is what empty input returns. Pure functions; the
// batches use the shared pool from kBatchPoolFrom vectors on.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/status.h"

namespace tavrin::embedding {

using Vector = std::span<const double>;

// Batches of fewer vectors run in order on the calling thread.
inline constexpr size_t kBatchPoolFrom = 64;

// 0 when the lengths differ, for empty vectors, or when either squared norm
// is exactly 0; else dot / (|a| * |b|), not clamped.
double cosine_similarity(Vector a, Vector b);

// The measures below refuse vectors of different lengths with
// "Vectors must have the same dimensions".

// 2 for empty vectors or a zero squared norm; else 1 - cosine similarity,
// not clamped (so [1, 1] against itself gives 2.220446049250313e-16).
Result<double> cosine_distance(Vector a, Vector b);
// sqrt of the sum of squared differences; -0 for empty vectors.
Result<double> euclidean_distance(Vector a, Vector b);
// Sum of absolute differences; -0 for empty vectors.
Result<double> manhattan_distance(Vector a, Vector b);
// The negated dot product; +0 for empty vectors.
Result<double> dot_product_distance(Vector a, Vector b);

// One distance per vector, in input order, each exactly the pair measure's
// value; a vector whose length differs from the query's fails the batch.
Result<std::vector<double>> cosine_distance_batch(
    Vector query, std::span<const Vector> vectors);
Result<std::vector<double>> euclidean_distance_batch(
    Vector query, std::span<const Vector> vectors);

// The arithmetic alone, for equal lengths (the C interface and the batches).
double cosine_distance_unchecked(const double* a, const double* b, size_t n);
double euclidean_distance_unchecked(const double* a, const double* b,
                                    size_t n);

}  // namespace tavrin::embedding
