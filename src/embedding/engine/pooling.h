// Sentence embeddings from hidden states: the mean of each text's token
// vectors over its attention mask, scaled to unit length. All arithmetic
// in 32-bit float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"

namespace tavrin::embedding {

// Least divisor of the mean, and of the normalisation.
inline constexpr float kMaskFloor = 1e-9f;
inline constexpr float kNormFloor = 1e-12f;

// `hidden` is (n × t × width), `mask` (n × t). For text b and component k:
// pooled[b][k] = Σ_s hidden[b][s][k] · mask[b][s] ÷ max(Σ_s mask[b][s], 1e-9),
// then each pooled row divided by max(its length, 1e-12). Returns n rows of
// `dimension` values. Failure: "Mask multiplication failed: ..." when
// `width` is not `dimension` (the mask is widened to `dimension`).
Result<std::vector<float>> mean_pool_normalized(std::span<const float> hidden,
                                                std::span<const int64_t> mask,
                                                size_t n, size_t t, size_t width,
                                                size_t dimension);

}  // namespace tavrin::embedding
