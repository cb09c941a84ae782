// Planning of product-quantisation settings before a build: the number of
// subspaces for a dimension, the bytes that the codes of n vectors take, and
// fitting a configuration into a byte budget by dropping to 4-bit codes.
// Pure functions; nothing here touches a file or shared state.
#pragma once

#include <cstdint>

#include "common/big_int.h"
#include "common/status.h"

namespace tavrin::vector {

// The number of PQ subspaces for vectors of `dim` floats: m = dim / d for
// the divisor d of dim nearest 8 (the sub-dimension), the smaller d on a
// tie. dim <= 8 gives 1; a prime dim above 16 gives dim. dim 0 gives 1
// (callers that take dim from outside refuse 0 first).
uint64_t pq_derive_m(uint64_t dim);

// pq_derive_m for a dimension from outside: 0 is refused
// ("pqDeriveM: dim must be > 0").
Result<uint32_t> pq_derive_m_checked(uint32_t dim);

// The byte budget that a budget of 0 stands for: 2^33 bytes (8 GiB).
inline constexpr uint64_t kDefaultPqCodesBudget = uint64_t{1} << 33;

// Code bytes of one vector: m at 8 bits, ceil(m / 2) at 4 bits.
// REQUIRES: bits is 4 or 8.
uint64_t pq_code_bytes_per_vector(uint64_t m, uint32_t bits);

// n times the code bytes per vector, saturating at 2^64 - 1.
// REQUIRES: bits is 4 or 8.
uint64_t pq_codes_bytes(uint64_t n, uint64_t m, uint32_t bits);

// pq_codes_bytes for arguments from outside, checked in this order: a
// negative n ("BigInt must be non-negative"), bits other than 4 or 8
// ("pqEstimateCodesBytes: bits_per_code must be 4 or 8, got <bits>"). n is
// taken by its low 64 bits.
Result<uint64_t> pq_estimate_codes_bytes(BigIntWord n, uint32_t m,
                                         uint32_t bits);

struct PqAutoTuneResult {
  uint32_t m = 0;
  uint32_t ksub = 0;
  uint32_t iterations = 0;
  uint32_t training_sample = 0;
  uint32_t bits_per_code = 8;
  uint64_t estimated_codes_bytes = 0;
  bool downshifted_to_4_bits = false;
  bool still_over_budget = false;
  bool operator==(const PqAutoTuneResult&) const = default;
};

// Fits a configuration into `budget` bytes of codes (0: the default
// budget). At 8 bits over budget the codes drop to 4 bits and ksub to at
// most 16; m is never changed, so the result may still be over budget
// (strictly more than the budget). Checked in this order: a negative n, bits
// other than 4 or 8 ("pqAutoTuneConfig: current_bits_per_code must be 4 or
// 8, got <bits>"), a negative budget, ksub over the ceiling of the current
// width ("pqAutoTuneConfig: input invalid: PqConfig: ksub ..."). BigInts are
// taken by their low 64 bits.
Result<PqAutoTuneResult> pq_auto_tune_config(BigIntWord n, uint32_t m,
                                             uint32_t ksub,
                                             uint32_t iterations,
                                             uint32_t training_sample,
                                             uint32_t current_bits,
                                             BigIntWord budget);

// Whether this engine reads and writes family stamps.
inline constexpr bool familygen_supported() { return true; }

}  // namespace tavrin::vector
