// PqCodebook: a stand-alone product-quantisation codebook. Vectors of `dim`
// values are cut into m subspaces of dsub values; each subspace has ksub
// centroids, so a vector encodes as m bytes (one centroid index each), and
// a query's distance to an encoded vector is m table look-ups (ADC).
//
// Training is deterministic k-means per subspace (starting centroids taken
// at a fixed stride, a fixed number of passes, ties to the lowest index),
// run as one task per subspace on the shared pool: the codebook, and so its
// serialised bytes, do not depend on the pool's size. A codebook is
// immutable once made; every method only reads it, from any thread.
//
// Invariants, checked when a codebook is made (train or deserialize):
// 1 <= m, 1 <= dsub, 1 <= ksub <= 256, dim = m * dsub, and m * ksub * dsub
// centroid values. Every code byte read is checked against ksub.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"

namespace tavrin::embedding {

// The encode and ADC batches use the shared pool from this many vectors on.
inline constexpr size_t kPqBatchPoolFrom = 64;
// Codes are one byte.
inline constexpr uint32_t kPqMaxKsub = 256;

struct PqParams {
  uint32_t m = 0;
  uint32_t ksub = 0;
  uint32_t dsub = 0;
  uint32_t dim = 0;
};

class PqCodebook {
 public:
  // Trains on `vectors`, n = vectors.size() / dim vectors laid end to end.
  // Refused, in this order: dim, m or ksub 0 ("dim, m, and ksub must be >
  // 0"); ksub above 256; dim not divisible by m; a length not divisible by
  // dim; fewer than ksub vectors.
  static Result<PqCodebook> train(std::span<const double> vectors,
                                  uint32_t dim, uint32_t m, uint32_t ksub,
                                  uint32_t iterations);
  // A codebook from its parameters and centroids (m * ksub * dsub values,
  // subspace-major). REQUIRES: the invariants above.
  PqCodebook(PqParams params, std::vector<float> centroids);

  const PqParams& params() const { return params_; }
  // Centroid j of subspace s starts at (s * ksub + j) * dsub.
  std::span<const float> centroids() const { return centroids_; }

  // m bytes; the vector must have dim values ("Vector dimension {} doesn't
  // match codebook dimension {}").
  Result<std::vector<uint8_t>> encode(std::span<const double> vector) const;
  // n * m bytes for n = vectors.size() / dim vectors, in order. `dim` must be
  // the codebook's and divide the length.
  Result<std::vector<uint8_t>> encode_batch(std::span<const double> vectors,
                                            uint32_t dim) const;
  // m * dsub values from m code bytes, each below ksub.
  Result<std::vector<double>> decode(std::span<const uint8_t> code) const;

  // Entry s * ksub + j: the squared distance of the query's subvector s to
  // centroid j of subspace s.
  Result<std::vector<double>> adc_table(std::span<const double> query) const;
  // Sum of table[s * ksub + code[s]] over s: the approximate squared
  // distance of the table's query to the encoded vector.
  Result<double> distance_adc(std::span<const double> table,
                              std::span<const uint8_t> code) const;
  // distance_adc for each of n codes laid end to end.
  Result<std::vector<double>> distance_adc_batch(
      std::span<const double> table, std::span<const uint8_t> codes,
      uint32_t n) const;

 private:
  void encode_into(const double* vector, uint8_t* code) const;
  Status check_code_bytes(std::span<const uint8_t> code) const;

  PqParams params_;
  std::vector<float> centroids_;
};

}  // namespace tavrin::embedding
