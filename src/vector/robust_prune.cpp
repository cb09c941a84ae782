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

constexpr size_t kRatioBatch = 4;

// The ratio d(p, l) / d(f, l) of Euclidean distances, from the squared
// distances of l to p and to a chosen f: l survives f at a level a
// when a * d(f, l) > d(p, l), that is when this ratio is below a. Infinite
// when f and l coincide or when either side is NaN, so that no level keeps
// it. It never grows with the squared distance (a square root and a
// quotient, each correctly rounded, are monotone), so the largest ratio
// over several choices is the ratio at the nearest of them.
float coverage_ratio(float to_p_squared, float squared) {
  const float ratio = std::sqrt(to_p_squared) / std::sqrt(squared);
  return std::isnan(ratio) ? std::numeric_limits<float>::infinity() : ratio;
}

}  // namespace

void robust_prune(const VectorSource& source, uint32_t p,
                  std::vector<PoolEntry>& pool, uint64_t max_degree,
                  float alpha, std::vector<uint32_t>& out,
                  SearchScratch& scratch, PrunedRowNote* note,
                  const EarlierPrune* earlier) {
  out.clear();
  if (note != nullptr) *note = PrunedRowNote{};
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
  // it, which is the ratio at the nearest of them. It is worked out
  // lazily, when the scan reaches the entry, and only as far as the level
  // needs: the choices not yet weighed against it are scored in fours and
  // the scan moves on as soon as one covers it at the level; a later level
  // resumes where it stopped. The maximum does not
  // depend on the order it is taken in, so the row is the one that scoring
  // every open entry against each choice as it is made would give, with
  // no distances spent on entries the scan never reaches.
  std::vector<float>& occlusion = scratch.occlusion;
  occlusion.assign(pool.size(), 0.0f);
  std::vector<uint32_t>& weighed = scratch.prune_weighed;  // choices done
  weighed.assign(pool.size(), 0);
  // Each entry's least squared distance to the choices weighed against it.
  std::vector<float>& nearest = scratch.prune_nearest;
  nearest.assign(pool.size(), std::numeric_limits<float>::quiet_NaN());
  std::vector<uint32_t>& chosen_at = scratch.prune_chosen;  // in choice order
  chosen_at.clear();
  std::vector<const float*>& chosen_vectors = scratch.prune_chosen_vectors;
  chosen_vectors.clear();
  constexpr float kChosen = -1.0f;  // an occlusion no level skips over
  std::vector<uint8_t>& chosen_level = scratch.prune_level;
  chosen_level.assign(pool.size(), 0);
  // The earlier output's entries in front of every other entry: chosen as
  // before, each at its level.
  size_t known = 0;
  if (earlier != nullptr)
    while (known < pool.size() && known < earlier->ids.size() && known < 64 &&
           pool[known].id == earlier->ids[known])
      ++known;
  const float* batch[kRatioBatch];
  float level = 1.0f;
  uint8_t level_index = 0;
  for (;;) {
    const float a = std::min(level, alpha);
    for (size_t i = 0; i < pool.size() && chosen_at.size() < max_degree; ++i) {
      float occ = occlusion[i];
      if (occ == kChosen) continue;
      if (i < known) {
        const uint8_t at = (earlier->strict >> i & 1) ? 0 : 1;
        if (at != level_index) continue;
        occlusion[i] = kChosen;
        chosen_level[i] = level_index;
        chosen_at.push_back(static_cast<uint32_t>(i));
        chosen_vectors.push_back(source.vector(pool[i].id));
        continue;
      }
      if (!(occ < a)) continue;
      const float* vector = nullptr;
      float least = nearest[i];  // NaN until a choice is weighed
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
        // The occlusion moves only when the nearest choice does: one
        // square root and quotient then, none for the batches that bring
        // no nearer choice.
        float batch_least = distances[0];
        bool nan = std::isnan(distances[0]);
        for (size_t b = 1; b < count; ++b) {
          nan |= std::isnan(distances[b]);
          batch_least = std::min(batch_least, distances[b]);
        }
        if (nan) {
          occ = std::numeric_limits<float>::infinity();
        } else if (!(batch_least >= least)) {
          least = batch_least;
          occ = std::max(occ, coverage_ratio(pool[i].distance, least));
        }
      }
      nearest[i] = least;
      weighed[i] = static_cast<uint32_t>(c);
      if (occ < a) {
        occ = kChosen;
        chosen_level[i] = level_index;
        chosen_at.push_back(static_cast<uint32_t>(i));
        chosen_vectors.push_back(vector != nullptr ? vector
                                                   : source.vector(pool[i].id));
      }
      occlusion[i] = occ;
    }
    if (!(a < alpha) || chosen_at.size() >= max_degree) break;
    level *= 1.2f;
    if (level_index < 255) ++level_index;
  }
  // The row nearest first, as one level would leave it, with the first
  // level's choices and whether a level past the second chose any.
  uint64_t strict = 0;
  bool looser = false;
  float farthest = 0.0f;
  for (size_t i = 0; i < pool.size(); ++i) {
    if (occlusion[i] != kChosen) continue;
    if (chosen_level[i] == 0 && out.size() < 64)
      strict |= uint64_t{1} << out.size();
    looser |= chosen_level[i] > 1;
    farthest = pool[i].distance;
    out.push_back(pool[i].id);
  }
  pool.clear();
  if (note != nullptr && !looser && !out.empty() && out.size() <= 64 &&
      out.size() == max_degree && !std::isnan(farthest))
    *note = PrunedRowNote{true, farthest, strict};
}

bool prune_keeps_row(const VectorSource& source, std::span<const uint32_t> row,
                     uint64_t strict, float farthest,
                     std::span<const PoolEntry> extras) {
  // Behind the row: a larger distance, or an equal one (ties keep pool
  // order, the row first), or NaN (sorted last).
  for (const PoolEntry& e : extras)
    if (e.distance < farthest) return false;
  const uint64_t all =
      row.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << row.size()) - 1;
  // Every entry strict: the cap is full at level 0, no extra is looked at.
  if ((strict & all) == all) return true;
  const uint64_t dim = source.dim();
  // The strict choices' vectors, in row order, once for all the extras.
  const float* chosen[64];
  size_t chosen_count = 0;
  for (size_t k = 0; k < row.size(); ++k)
    if (strict >> k & 1) chosen[chosen_count++] = source.vector(row[k]);
  float distances[kRatioBatch];
  for (const PoolEntry& e : extras) {
    const float* vector = source.vector(e.id);
    bool covered = false;
    for (size_t c = 0; c < chosen_count && !covered; c += kRatioBatch) {
      const size_t count = std::min(kRatioBatch, chosen_count - c);
      // The same distances, each summed the same way, as the prune's.
      l2_squared_many(vector, chosen + c, count, dim, distances);
      for (size_t b = 0; b < count; ++b)
        covered |= !(coverage_ratio(e.distance, distances[b]) < 1.0f);
    }
    if (!covered) return false;
  }
  return true;
}

}  // namespace tavrin::vector
