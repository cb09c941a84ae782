/*
 * Prepares a graph build in two independent steps. choose_medoid averages the vectors, then lets
 * each chunk find its own nearest vector and joins the chunk winners in order.
 * seed_random_neighbors gives each node its own generator, so blocks of nodes can be filled in any
 * order with the same result.
 */
#include "vector/entry_point.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "common/thread_pool.h"
#include "vector/checked_buffer.h"
#include "vector/distance.h"
#include "vector/random.h"

namespace tavrin::vector {
namespace {

struct Nearest {
  uint32_t id = 0;
  float distance = std::numeric_limits<float>::infinity();
};

// Rows up to this degree test membership by scanning the row itself.
constexpr uint32_t kLinearTakenLimit = 64;

}  // namespace

Result<uint32_t> choose_medoid(const VectorSource& source) {
  const uint64_t n = source.count();
  const uint64_t dim = source.dim();
  auto mean_buffer = CheckedBuffer<float>::zeroed(dim);
  if (!mean_buffer) return mean_buffer.error();
  float* mean = mean_buffer->data();
  for (uint64_t i = 0; i < n; ++i) {
    const float* v = source.vector(i);
    // Float addition is not associative, so summing in another order could shift the mean's last
    // bits and with them the chosen node.
    for (uint64_t d = 0; d < dim; ++d) mean[d] += v[d];
  }
  const float reciprocal = 1.0f / static_cast<float>(n);
  for (uint64_t d = 0; d < dim; ++d) mean[d] *= reciprocal;

  constexpr size_t kGrain = 1024;
  std::vector<Nearest> best(chunk_count(n, kGrain));
  parallel_chunks(n, kGrain, [&](size_t chunk, size_t begin, size_t end) {
    Nearest local{static_cast<uint32_t>(begin),
                  std::numeric_limits<float>::infinity()};
    for (size_t i = begin; i < end; ++i) {
      const float d = l2_squared(source.vector(i), mean, dim);
      if (!(local.distance <= d)) local = {static_cast<uint32_t>(i), d};
    }
    // Each chunk writes only its own slot, so no lock is needed.
    best[chunk] = local;
  });
  if (best.empty()) return uint32_t{0};
  // Joined left to right: the lower ids win unless strictly farther.
  Nearest result = best[0];
  for (size_t k = 1; k < best.size(); ++k)
    if (!(result.distance <= best[k].distance)) result = best[k];
  return result.id;
}

void draw_random_row(uint32_t i, uint32_t n, uint32_t deg, uint64_t seed,
                     std::vector<uint32_t>& out) {
  out.clear();
  out.reserve(deg);
  Xoshiro256pp gen(seed + i);  // wraps near 2^64
  // Both branches accept the same ids in the same order; the limit decides only how duplicates are
  // found. For i = 2, draws of 4, 2, 4, 0 leave 4, 0.
  if (deg <= kLinearTakenLimit) {
    while (out.size() < deg) {
      const uint32_t c = uniform_below(gen, n);
      if (c == i || std::find(out.begin(), out.end(), c) != out.end()) continue;
      out.push_back(c);
    }
    return;
  }
  std::unordered_set<uint32_t> taken;
  taken.reserve(size_t{deg} + 1);
  taken.insert(i);
  while (out.size() < deg) {
    const uint32_t c = uniform_below(gen, n);
    if (taken.insert(c).second) out.push_back(c);
  }
}

void seed_random_neighbors(uint64_t n, NeighborRows& rows, uint64_t max_degree,
                           uint64_t seed) {
  if (n < 2) return;
  // The cap at n - 1 is what lets draw_random_row finish: with n = 10 and max_degree 32, deg is 9,
  // and a tenth distinct id would never turn up.
  const uint32_t deg = static_cast<uint32_t>(std::min(n - 1, max_degree));
  parallel_for(0, n, 256, [&](size_t begin, size_t end) {
    std::vector<uint32_t> row;
    for (size_t i = begin; i < end; ++i) {
      draw_random_row(static_cast<uint32_t>(i), static_cast<uint32_t>(n), deg,
                      seed, row);
      rows.replace_row(static_cast<uint32_t>(i), row);
    }
  });
}

}  // namespace tavrin::vector
