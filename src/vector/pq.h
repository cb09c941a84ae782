// Product quantisation: a codebook of ksub centroids in each of m subspaces,
// trained by k-means on a strided sample, and one byte per subspace per
// vector (the code row). Queries are scored from codes through a table of
// squared distances to every centroid (ADC).
//
// Everything here is deterministic: training runs on the calling thread in
// fixed orders; encode_all runs on the shared pool but every row's code is
// independent of the split. A codebook is immutable after training and may
// be shared by any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"
#include "vector/checked_buffer.h"
#include "vector/distance.h"
#include "vector/errors.h"
#include "vector/vector_source.h"

namespace tavrin::vector {

// dim = m * dsub; all four at least 1. Made only by PqConfig::validate_shape.
struct PqShape {
  uint64_t dim = 0;
  uint64_t m = 0;
  uint64_t ksub = 0;
  uint64_t dsub = 0;
};

struct PqConfig {
  uint64_t m = 0;
  uint64_t ksub = 0;
  uint64_t iterations = 0;
  uint64_t training_sample = 0;  // most training rows; 0 means all
  uint8_t bits_per_code = 8;

  // The code-width rule: 8 bits allow ksub <= 256, 4 bits ksub <= 16.
  std::optional<PqConfigError> check_code_width() const;

  // Checked in this order: a zero among the three, dim not divisible by m,
  // ksub above 256. The failure (invalid_argument) is the caller's error
  // detail.
  static Result<PqShape> validate_shape(uint64_t dim, uint64_t m,
                                        uint64_t ksub);
};

// Centroids subspace-major: component d of centroid k of subspace j is
// centroids[(j * ksub + k) * dsub + d].
struct DiskAnnCodebook {
  PqShape shape;
  std::vector<float> centroids;

  const float* centroid(uint64_t j, uint64_t k) const {
    return centroids.data() + (j * shape.ksub + k) * shape.dsub;
  }
};

// The training rows: s = n (training_sample 0) or min(n, training_sample);
// rows 0, stride, 2*stride, ... with stride = max(1, n / s), copied in that
// order. SampleTooSmall when s < ksub; BuildIo when memory is refused.
Result<CheckedBuffer<float>, DiskAnnError> select_training_rows(
    const VectorSource& source, const PqConfig& config);

// k-means per subspace on `training` (rows laid end to end). Refused with
// PqConfigInvalid when training.size() is not a multiple of dim or there are
// fewer rows than ksub; BuildIo when memory is refused. Runs `iterations`
// rounds exactly; ties go to the lower centroid; a centroid that gets no row
// keeps its value. The rows' assignments run on the shared pool; the result
// does not depend on the number of threads.
Result<DiskAnnCodebook, DiskAnnError> train_codebook(
    std::span<const float> training, const PqShape& shape,
    uint64_t iterations);

// The PQ stage of a build up to the codebook: the code-width rule, the shape,
// the sample and the training, each refusal as its DiskAnnError.
Result<DiskAnnCodebook, DiskAnnError> train_pq(const VectorSource& source,
                                               const PqConfig& config);

// Writes the m code bytes of `vector` (at least dim floats) into `out` (at
// least m bytes). Ties go to the lower centroid; all-NaN gives code 0.
// Training and encoding sum each squared distance in component order, as
// the portable distance loop does, across all centroids of a subspace at
// once (SIMD lanes over the centroids, not over the few components).
void encode_vector(const DiskAnnCodebook& codebook, const float* vector,
                   uint8_t* out);

// Code rows of every vector of `source` (n * m bytes, vector-major), on the
// shared pool. BuildIo when memory is refused.
// REQUIRES: source.dim() == codebook.shape.dim.
Result<CheckedBuffer<uint8_t>, DiskAnnError> encode_all(
    const DiskAnnCodebook& codebook, const VectorSource& source);

// The index of the centroid nearest `x` (dsub floats) among the ksub
// centroids of one subspace of transpose_codebook's layout, by one given
// kernel; every kernel gives the portable loop's answer (distances summed
// in component order, the first of equals, never NaN). For tests.
// REQUIRES: l2_kernel_supported(kernel).
uint32_t nearest_centroid_with(L2Kernel kernel, const float* x,
                               const float* transposed, uint64_t ksub,
                               uint64_t dsub);

// The centroids subspace by subspace, component-major: component d of
// centroid k of subspace i at [(i * dsub + d) * ksub + k] (m * dsub * ksub
// floats), the layout in which one sub-vector meets all centroids at once.
std::vector<float> transpose_codebook(const DiskAnnCodebook& codebook);

// m * ksub squared distances from the query's sub-vectors to every centroid,
// each summed in component order. REQUIRES: query holds at least dim floats.
std::vector<float> adc_table(const DiskAnnCodebook& codebook,
                             const float* query);
// The same from the transposed centroids (transpose_codebook), which a
// searcher makes once instead of once per query.
std::vector<float> adc_table(const PqShape& shape,
                             std::span<const float> transposed,
                             const float* query);
// The same into `table` (m * ksub floats, overwritten), for callers that
// keep one table between queries.
void adc_table_into(const PqShape& shape, std::span<const float> transposed,
                    const float* query, float* table);

// The estimated squared distance of the query of `table` to a code row,
// summed in subspace order.
inline float adc_distance(std::span<const float> table, uint64_t ksub,
                          const uint8_t* code, uint64_t m) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < m; ++i) sum += table[i * ksub + code[i]];
  return sum;
}

}  // namespace tavrin::vector
