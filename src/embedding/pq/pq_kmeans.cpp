/*
 * Runs k-means for one subspace of a codebook. train_subspace copies the subspace out of the
 * training vectors as floats, seeds the centroids, then alternates between assigning each
 * subvector to its nearest centroid and replacing centroids by the mean of their members. The
 * assignment step has an AVX2 and a baseline build of the same loop, chosen at run time.
 */
#include "embedding/pq/pq_kmeans.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#pragma STDC FP_CONTRACT OFF

namespace tavrin::embedding {
namespace {

// The nearest centroid of each subvector. `transposed` holds the centroids
// component-major (component d of centroid j at d * ksub + j), so the inner
// loop runs across centroids: each lane adds one centroid's terms in
// component order, the same sum as one centroid at a time.
[[gnu::always_inline]] inline void assign_body(const float* x, size_t n,
                                               const float* transposed,
                                               uint32_t dsub, uint32_t ksub,
                                               float* dist, uint32_t* out) {
  for (size_t i = 0; i < n; ++i) {
    const float* xi = x + i * dsub;
    // `dist` is scratch space shared by all subvectors, so it must be cleared for each one.
    std::fill(dist, dist + ksub, 0.0f);
    for (uint32_t d = 0; d < dsub; ++d) {
      const float xd = xi[d];
      const float* row = transposed + size_t{d} * ksub;
      for (uint32_t j = 0; j < ksub; ++j) {
        const float diff = xd - row[j];
        dist[j] += diff * diff;
      }
    }
    float best = std::numeric_limits<float>::infinity();
    uint32_t best_index = 0;
    for (uint32_t j = 0; j < ksub; ++j) {
      // Strict, so a tie stays with the lower index; if no distance compares below infinity the
      // result is index 0.
      if (dist[j] < best) {
        best = dist[j];
        best_index = j;
      }
    }
    out[i] = best_index;
  }
}

// The body must be inlined here to be compiled with this function's instruction set. The target
// adds AVX2 but not fused multiply-add, so the arithmetic matches the baseline.
__attribute__((target("avx2"))) void assign_avx2(const float* x, size_t n,
                                                 const float* transposed,
                                                 uint32_t dsub, uint32_t ksub,
                                                 float* dist, uint32_t* out) {
  assign_body(x, n, transposed, dsub, ksub, dist, out);
}

void assign_baseline(const float* x, size_t n, const float* transposed,
                     uint32_t dsub, uint32_t ksub, float* dist,
                     uint32_t* out) {
  assign_body(x, n, transposed, dsub, ksub, dist, out);
}

void assign(const float* x, size_t n, const float* transposed, uint32_t dsub,
            uint32_t ksub, float* dist, uint32_t* out) {
  // Tested once per process; C++ makes this initialisation safe when several subspace tasks arrive
  // together.
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  (has_avx2 ? assign_avx2 : assign_baseline)(x, n, transposed, dsub, ksub,
                                             dist, out);
}

}  // namespace

// Needs at least ksub training vectors, which PqCodebook::train ensures, and room for ksub * dsub
// floats at `out`. With 0 iterations the seeds are the result.
void train_subspace(std::span<const double> vectors, const PqParams& params,
                    uint32_t s, uint32_t iterations, float* out) {
  const uint32_t dsub = params.dsub, ksub = params.ksub, dim = params.dim;
  const size_t n = vectors.size() / dim;
  std::vector<float> x(n * dsub);
  for (size_t i = 0; i < n; ++i) {
    const double* v = vectors.data() + i * dim + size_t{s} * dsub;
    for (uint32_t d = 0; d < dsub; ++d)
      x[i * dsub + d] = static_cast<float>(v[d]);
  }
  // With n 1000 and ksub 256 the step is 3, so the seeds are vectors 0, 3, ... 765.
  const size_t step = n > ksub ? n / ksub : 1;
  for (uint32_t t = 0; t < ksub; ++t) {
    std::memcpy(out + size_t{t} * dsub, x.data() + (t * step % n) * dsub,
                dsub * sizeof(float));
  }

  std::vector<float> transposed(size_t{dsub} * ksub);
  std::vector<float> dist(ksub);
  std::vector<uint32_t> assigned(n);
  std::vector<float> sums(size_t{ksub} * dsub);
  std::vector<uint32_t> counts(ksub);
  for (uint32_t pass = 0; pass < iterations; ++pass) {
    // Rebuilt in every pass because the update at the end of the previous one moved the centroids.
    for (uint32_t j = 0; j < ksub; ++j)
      for (uint32_t d = 0; d < dsub; ++d)
        transposed[size_t{d} * ksub + j] = out[size_t{j} * dsub + d];
    assign(x.data(), n, transposed.data(), dsub, ksub, dist.data(),
           assigned.data());

    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0u);
    // Summing in vector order on one thread keeps the float rounding, and so the centroids,
    // repeatable.
    for (size_t i = 0; i < n; ++i) {
      float* sum = sums.data() + size_t{assigned[i]} * dsub;
      const float* xi = x.data() + i * dsub;
      for (uint32_t d = 0; d < dsub; ++d) sum[d] += xi[d];
      ++counts[assigned[i]];
    }
    for (uint32_t j = 0; j < ksub; ++j) {
      // A centroid without members keeps its previous position; dividing would give 0 / 0, a NaN.
      if (counts[j] == 0) continue;
      const float count = static_cast<float>(counts[j]);
      for (uint32_t d = 0; d < dsub; ++d)
        out[size_t{j} * dsub + d] = sums[size_t{j} * dsub + d] / count;
    }
  }
}

}  // namespace tavrin::embedding
