/*
 * Averages each text's token vectors into one row and scales that row to unit length, one text at
 * a time: accumulate the weighted components, divide by the summed mask, then divide by the row's
 * own length.
 */
#include "embedding/engine/pooling.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tavrin::embedding {

Result<std::vector<float>> mean_pool_normalized(std::span<const float> hidden,
                                                std::span<const int64_t> mask,
                                                size_t n, size_t t, size_t width,
                                                size_t dimension) {
  if (width != dimension)
    return Status::invalid_argument(
        "Mask multiplication failed: hidden states of shape (" + std::to_string(n) +
        ", " + std::to_string(t) + ", " + std::to_string(width) +
        ") and the attention mask expanded to (" + std::to_string(n) + ", " +
        std::to_string(t) + ", " + std::to_string(dimension) + ") differ");
  std::vector<float> out(n * dimension, 0.0f);
  for (size_t b = 0; b < n; ++b) {
    float* row = out.data() + b * dimension;
    float count = 0;
    for (size_t s = 0; s < t; ++s) {
      // The mask value is a weight, not just a flag: a 2 counts the token twice in both the sum
      // and the divisor.
      const auto m = static_cast<float>(mask[b * t + s]);
      count += m;
      if (m == 0) continue;
      const float* h = hidden.data() + (b * t + s) * width;
      for (size_t k = 0; k < dimension; ++k) row[k] += h[k] * m;
    }
    // A text whose mask is all zeros has count 0; the floors here and below keep its row at zeros
    // instead of NaN.
    const float divisor = std::max(count, kMaskFloor);
    float squares = 0;
    for (size_t k = 0; k < dimension; ++k) {
      row[k] /= divisor;
      squares += row[k] * row[k];
    }
    const float norm = std::max(std::sqrt(squares), kNormFloor);
    for (size_t k = 0; k < dimension; ++k) row[k] /= norm;
  }
  return out;
}

}  // namespace tavrin::embedding
