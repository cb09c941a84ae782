// How far to grow an array indexed directly by mostly dense u64 keys, whose
// other keys spill into a hash map that each growth walks (to move the keys
// the array now reaches into it).
#pragma once

#include <algorithm>
#include <cstdint>

#include "graph/flat_id_map.h"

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

// Grows `direct` (new slots `empty`) as dense_growth allows so that it
// reaches `key`, and moves the keys of `spill` it now reaches into it, so
// that `spill` keeps only keys past `direct`. False when it does not grow.
template <class Direct, class T>
bool grow_dense(Direct* direct, FlatIdMap<T>* spill, uint64_t key,
                uint64_t bound, T empty) {
  const uint64_t to = dense_growth(direct->size(), key, bound);
  if (to == 0) return false;
  direct->resize(static_cast<size_t>(to), empty);
  spill->erase_if([&](uint64_t k, T value) {
    if (k >= to) return false;
    (*direct)[k] = value;
    return true;
  });
  return true;
}

}  // namespace tavrin::graph
