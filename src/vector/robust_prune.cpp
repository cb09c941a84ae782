#include "vector/robust_prune.h"

#include <algorithm>
#include <bit>
#include <cmath>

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
  while (!pool.empty() && out.size() < max_degree) {
    const uint32_t f = pool.front().id;
    out.push_back(f);
    const float* f_vector = source.vector(f);
    size_t kept = 0;
    for (size_t k = 1; k < pool.size(); ++k) {
      const PoolEntry entry = pool[k];
      if (entry.id == f) continue;
      const float covered =
          std::sqrt(l2_squared(f_vector, source.vector(entry.id), dim));
      if (covered * alpha > std::sqrt(entry.distance)) pool[kept++] = entry;
    }
    pool.resize(kept);
  }
}

}  // namespace tavrin::vector
