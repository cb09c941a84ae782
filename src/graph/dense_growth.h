// How far to grow an array indexed directly by mostly dense u64 keys, whose
// other keys spill into a hash map that each growth walks (to move the keys
// the array now reaches into it).
#pragma once

#include <algorithm>
#include <cstdint>

namespace tavrin::graph {

// The size an array of `size` slots grows to so that it reaches `key`,
// doubling where `bound` allows; 0 when it does not grow now: the key is past
// the bound, or the bound leaves a step under an eighth of the array. The
// spill map is walked at each growth, so a bound that rises by a few slots
// per key must not grow the array a few slots at a time.
inline uint64_t dense_growth(uint64_t size, uint64_t key, uint64_t bound) {
  if (key >= bound) return 0;
  const uint64_t to = std::min(bound, std::max(key + 1, 2 * size));
  return to < size + size / 8 ? 0 : to;
}

}  // namespace tavrin::graph
