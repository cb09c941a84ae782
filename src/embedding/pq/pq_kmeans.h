// The k-means of one subspace of a PQ codebook, in 32-bit floats.
#pragma once

#include <cstdint>
#include <span>

#include "embedding/pq/pq_codebook.h"

namespace tavrin::embedding {

// Trains the ksub centroids of subspace s from n = vectors.size() / dim
// training vectors, into `out` (ksub * dsub floats, centroid-major):
// - the subvectors are taken in vector order and converted to floats;
// - centroid t starts as subvector (t * step) mod n, step = n / ksub when
//   n > ksub, else 1;
// - exactly `iterations` passes, each assigning every subvector to the
//   centroid at the smallest squared distance (summed in component order;
//   ties to the lower index; NaN and infinite distances never win, so a
//   subvector with no finite distance joins centroid 0), then moving every
//   centroid that received subvectors to their mean (summed in vector
//   order); a centroid that received none stays where it was.
// REQUIRES: n >= ksub >= 1, dsub >= 1, dim = m * dsub.
void train_subspace(std::span<const double> vectors, const PqParams& params,
                    uint32_t s, uint32_t iterations, float* out);

}  // namespace tavrin::embedding
