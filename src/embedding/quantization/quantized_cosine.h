// The cosine distance of two scalar-quantised vectors (SQ8 or SQ4 codes with
// their ranges), computed in closed form from five integer sums over the
// codes: the codes are never expanded into numbers. The result is the
// distance of the dequantised vectors, in [0, 2] (NaN for a NaN range), 1
// when either dequantised vector has norm 0. Pure functions; the batches use
// the shared pool from kBatchPoolFrom items on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"

namespace tavrin::embedding {

using Codes = std::span<const uint8_t>;

struct Sq8Operand {
  Codes codes;
  double min = 0;
  double max = 0;
};
struct Sq4Operand {
  Codes codes;
  double min = 0;
  double max = 0;
  uint32_t dim = 0;
};

// Refused: lengths that differ ("Dimension mismatch: {a} vs {b}") and empty
// codes ("Vectors cannot be empty"). The sums are 64-bit, so they stay exact
// for any length.
Result<double> sq8_cosine_distance(const Sq8Operand& a, const Sq8Operand& b);
// Refused: dims that differ (the same message with the two dims) and dim 0.
// Each side's codes are unpacked to at most dim values; positions past the
// shorter side count as code 0 on both sides; N is dim.
Result<double> sq4_cosine_distance(const Sq4Operand& a, const Sq4Operand& b);

// `query` as A against each vector as B, in order, failing whole on the
// first failing item.
Result<std::vector<double>> sq8_cosine_distance_batch(
    const Sq8Operand& query, std::span<const Sq8Operand> vectors);
Result<std::vector<double>> sq4_cosine_distance_batch(
    const Sq4Operand& query, std::span<const Sq4Operand> vectors);

}  // namespace tavrin::embedding
