// Planning of product-quantisation settings before a build.
#pragma once

#include <cstdint>

namespace tavrin::vector {

// The number of PQ subspaces for vectors of `dim` floats: m = dim / d for
// the divisor d of dim nearest 8 (the sub-dimension), the smaller d on a
// tie. dim <= 8 gives 1; a prime dim above 16 gives dim. dim 0 gives 1
// (callers that take dim from outside refuse 0 first).
uint64_t pq_derive_m(uint64_t dim);

}  // namespace tavrin::vector
