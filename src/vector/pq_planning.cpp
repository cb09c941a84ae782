#include "vector/pq_planning.h"

namespace tavrin::vector {

uint64_t pq_derive_m(uint64_t dim) {
  if (dim <= 8) return 1;
  auto gap = [](uint64_t d) { return d > 8 ? d - 8 : 8 - d; };
  uint64_t best_dsub = dim;
  auto consider = [&](uint64_t dsub) {
    if (gap(dsub) < gap(best_dsub) ||
        (gap(dsub) == gap(best_dsub) && dsub < best_dsub))
      best_dsub = dsub;
  };
  for (uint64_t i = 1; i <= dim / i; ++i) {
    if (dim % i != 0) continue;
    consider(dim / i);
    consider(i);
  }
  return dim / best_dsub;
}

}  // namespace tavrin::vector
