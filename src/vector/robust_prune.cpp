#include "vector/robust_prune.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "vector/distance.h"

namespace tavrin::vector {
namespace {

// A 32-bit key whose unsigned order is the order of `distance`, with every
// NaN last and -0 equal to +0.
uint32_t order_key(float distance) {
  if (std::isnan(distance)) return 0xFFFFFFFFu;
  if (distance == 0.0f) distance = 0.0f;
  const uint32_t bits = std::bit_cast<uint32_t>(distance);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Sorts `pool` by distance, ties in pool order: keys of (distance, index)
// are unique, so an unstable sort of them is stable for the pool.
void stable_sort_by_distance(std::vector<PoolEntry>& pool,
                             SearchScratch& scratch) {
  const size_t size = pool.size();
  std::vector<uint64_t>& keys = scratch.sort_keys;
  keys.resize(size);
  bool sorted = true;
  for (size_t i = 0; i < size; ++i) {
    keys[i] = (uint64_t{order_key(pool[i].distance)} << 32) | i;
    if (i > 0 && keys[i] < keys[i - 1]) sorted = false;
  }
  if (sorted) return;
  std::sort(keys.begin(), keys.end());
  std::vector<PoolEntry>& buffer = scratch.sort_buffer;
  buffer.assign(pool.begin(), pool.end());
  for (size_t i = 0; i < size; ++i) pool[i] = buffer[keys[i] & 0xFFFFFFFFu];
}

// The ratio d(p, l) / d(f, l) of Euclidean distances, from the squared
// distance of l to p and of l to the chosen f: l survives f at a level a
// when a * d(f, l) > d(p, l), that is when this ratio is below a. Infinite
// when l is f, when f and l coincide, or when either side is NaN, so that
// no level keeps it.
float occlusion_ratio(float to_p, float to_f) {
  const float covered = std::sqrt(to_f);
  const float ratio = std::sqrt(to_p) / covered;
  return std::isnan(ratio) ? std::numeric_limits<float>::infinity() : ratio;
}

}  // namespace

void robust_prune(const VectorSource& source, uint32_t p,
                  std::vector<PoolEntry>& pool, uint64_t max_degree,
                  float alpha, std::vector<uint32_t>& out,
                  SearchScratch& scratch) {
  out.clear();
  if (pool.empty()) return;
  std::erase_if(pool, [p](const PoolEntry& e) { return e.id == p; });
  stable_sort_by_distance(pool, scratch);
  const uint64_t dim = source.dim();
  if (!(alpha > 1.0f)) {
    // One level: every choice drops what it covers at alpha.
    while (!pool.empty() && out.size() < max_degree) {
      const uint32_t f = pool.front().id;
      out.push_back(f);
      // Every other entry's distance to f, together.
      std::vector<const float*>& vectors = scratch.fresh.vectors;
      vectors.clear();
      for (size_t k = 1; k < pool.size(); ++k)
        vectors.push_back(source.vector(pool[k].id));
      scratch.fresh.distances.resize(vectors.size());
      l2_squared_many(source.vector(f), vectors.data(), vectors.size(), dim,
                      scratch.fresh.distances.data());
      size_t kept = 0;
      for (size_t k = 1; k < pool.size(); ++k) {
        const PoolEntry entry = pool[k];
        if (entry.id == f) continue;
        const float covered = std::sqrt(scratch.fresh.distances[k - 1]);
        if (covered * alpha > std::sqrt(entry.distance)) pool[kept++] = entry;
      }
      pool.resize(kept);
    }
    return;
  }
  // Levels 1, 1.2, 1.44, ... up to alpha: the row is first filled with the
  // choices of the strict rule (alpha 1), which keep the long edges toward
  // other regions, and only then topped up with the candidates that the
  // looser levels let through. A single level at alpha would spend the
  // whole degree on a dense neighbourhood whose members never cover one
  // another, and the long edges out of it would be lost.
  std::vector<float>& occlusion = scratch.occlusion;
  occlusion.assign(pool.size(), 0.0f);
  constexpr float kChosen = -1.0f;  // an occlusion no level skips over
  uint64_t chosen = 0;
  float level = 1.0f;
  for (;;) {
    const float a = std::min(level, alpha);
    for (size_t i = 0; i < pool.size() && chosen < max_degree; ++i) {
      if (occlusion[i] == kChosen || !(occlusion[i] < a)) continue;
      const uint32_t f = pool[i].id;
      occlusion[i] = kChosen;
      ++chosen;
      // The entries f may still cover, their distances to f together.
      std::vector<uint32_t>& open = scratch.prune_open;
      std::vector<const float*>& vectors = scratch.fresh.vectors;
      open.clear();
      vectors.clear();
      for (size_t k = i + 1; k < pool.size(); ++k) {
        if (occlusion[k] == kChosen || !(occlusion[k] < alpha)) continue;
        if (pool[k].id == f) {
          occlusion[k] = std::numeric_limits<float>::infinity();
          continue;
        }
        open.push_back(static_cast<uint32_t>(k));
        vectors.push_back(source.vector(pool[k].id));
      }
      scratch.fresh.distances.resize(open.size());
      l2_squared_many(source.vector(f), vectors.data(), open.size(), dim,
                      scratch.fresh.distances.data());
      for (size_t o = 0; o < open.size(); ++o) {
        const size_t k = open[o];
        occlusion[k] = std::max(
            occlusion[k],
            occlusion_ratio(pool[k].distance, scratch.fresh.distances[o]));
      }
    }
    if (!(a < alpha) || chosen >= max_degree) break;
    level *= 1.2f;
  }
  // The row nearest first, as one level would leave it.
  for (size_t i = 0; i < pool.size(); ++i)
    if (occlusion[i] == kChosen) out.push_back(pool[i].id);
  pool.clear();
}

}  // namespace tavrin::vector
