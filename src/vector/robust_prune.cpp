#include "vector/robust_prune.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

constexpr size_t kRatioBatch = 4;

// The ratio d(p, l) / d(f, l) of Euclidean distances, from to_p = d(p, l)
// and the squared distance of l to a chosen f: l survives f at a level a
// when a * d(f, l) > d(p, l), that is when this ratio is below a. Infinite
// when f and l coincide or when either side is NaN, so that no level keeps
// it. Returns the largest ratio over distances[0 .. count) (count <= 4):
// four square roots and quotients at once, each rounded as a scalar one is.
float largest_ratio(float to_p, const float* distances, size_t count) {
#if defined(__SSE2__)
  alignas(16) float lanes[kRatioBatch] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (size_t b = 0; b < count; ++b) lanes[b] = distances[b];
  const __m128 covered = _mm_sqrt_ps(_mm_load_ps(lanes));
  __m128 ratio = _mm_div_ps(_mm_set1_ps(to_p), covered);
  const __m128 nan = _mm_cmpunord_ps(ratio, ratio);
  ratio = _mm_or_ps(_mm_andnot_ps(nan, ratio),
                    _mm_and_ps(nan, _mm_set1_ps(std::numeric_limits<float>::infinity())));
  // Spare lanes weigh nothing: every ratio is at least 0.
  const __m128 used = _mm_castsi128_ps(_mm_cmplt_epi32(
      _mm_set_epi32(3, 2, 1, 0), _mm_set1_epi32(static_cast<int>(count))));
  ratio = _mm_and_ps(ratio, used);
  ratio = _mm_max_ps(ratio, _mm_movehl_ps(ratio, ratio));
  ratio = _mm_max_ss(ratio, _mm_shuffle_ps(ratio, ratio, 1));
  return _mm_cvtss_f32(ratio);
#else
  float largest = 0.0f;
  for (size_t b = 0; b < count; ++b) {
    const float ratio = to_p / std::sqrt(distances[b]);
    largest = std::max(largest, std::isnan(ratio)
                                    ? std::numeric_limits<float>::infinity()
                                    : ratio);
  }
  return largest;
#endif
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
  //
  // An entry's occlusion is the largest ratio of the choices in front of
  // it. It is worked out lazily, when the scan reaches the entry, and only
  // as far as the level needs: the choices not yet weighed against it are
  // scored in fours and the scan moves on as soon as one covers it at the
  // level; a later level resumes where it stopped. The maximum does not
  // depend on the order it is taken in, so the row is the one that scoring
  // every open entry against each choice as it is made would give, with
  // no distances spent on entries the scan never reaches.
  std::vector<float>& occlusion = scratch.occlusion;
  occlusion.assign(pool.size(), 0.0f);
  std::vector<uint32_t>& weighed = scratch.prune_weighed;  // choices done
  weighed.assign(pool.size(), 0);
  std::vector<uint32_t>& chosen_at = scratch.prune_chosen;  // in choice order
  chosen_at.clear();
  std::vector<const float*>& chosen_vectors = scratch.prune_chosen_vectors;
  chosen_vectors.clear();
  constexpr float kChosen = -1.0f;  // an occlusion no level skips over
  const float* batch[kRatioBatch];
  float level = 1.0f;
  for (;;) {
    const float a = std::min(level, alpha);
    for (size_t i = 0; i < pool.size() && chosen_at.size() < max_degree; ++i) {
      float occ = occlusion[i];
      if (occ == kChosen || !(occ < a)) continue;
      const float* vector = nullptr;
      const float to_p = std::sqrt(pool[i].distance);
      size_t c = weighed[i];
      while (occ < a && c < chosen_at.size()) {
        size_t count = 0;
        for (; c < chosen_at.size() && count < kRatioBatch; ++c) {
          const size_t f = chosen_at[c];
          if (f > i) continue;  // chosen behind i: never weighed against it
          if (pool[f].id == pool[i].id) {
            occ = std::numeric_limits<float>::infinity();
            continue;
          }
          batch[count++] = chosen_vectors[c];
        }
        if (count == 0) continue;
        if (vector == nullptr) vector = source.vector(pool[i].id);
        float distances[kRatioBatch];
        l2_squared_many(vector, batch, count, dim, distances);
        occ = std::max(occ, largest_ratio(to_p, distances, count));
      }
      weighed[i] = static_cast<uint32_t>(c);
      if (occ < a) {
        occ = kChosen;
        chosen_at.push_back(static_cast<uint32_t>(i));
        chosen_vectors.push_back(vector != nullptr ? vector
                                                   : source.vector(pool[i].id));
      }
      occlusion[i] = occ;
    }
    if (!(a < alpha) || chosen_at.size() >= max_degree) break;
    level *= 1.2f;
  }
  // The row nearest first, as one level would leave it.
  for (size_t i = 0; i < pool.size(); ++i)
    if (occlusion[i] == kChosen) out.push_back(pool[i].id);
  pool.clear();
}

}  // namespace tavrin::vector
