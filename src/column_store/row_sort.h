// Sorting of column rows into their row order (value, then entity int),
// with the value as an order-preserving unsigned key (value_order.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::column_store {

struct KeyRow {
  uint64_t key;     // the value's order key (or a rank)
  uint64_t entity;
};

// Sorts `rows` ascending by (key, entity): a stable least-significant-digit
// radix sort over the digits that vary (entity digits only when the entities
// do not already ascend), or a comparison sort for few rows. `scratch` is
// working room, reused across calls.
void sort_key_rows(std::vector<KeyRow>& rows, std::vector<KeyRow>& scratch);

}  // namespace tavrin::column_store
