/*
 * Picks a subspace count for a dimension and works out how many bytes a configuration's codes
 * would take. Sizing runs in layers, from bytes per vector to a saturating total for n vectors,
 * and the two checked entry points that take an n both end in that total. The auto-tuner sizes the
 * requested width first and sizes again at 4 bits only when the first figure is over the limit.
 */
#include "vector/pq_planning.h"

#include <algorithm>
#include <string>

#include "vector/pq.h"

namespace tavrin::vector {

namespace {
constexpr const char* kNegative = "BigInt must be non-negative";
}  // namespace

uint64_t pq_derive_m(uint64_t dim) {
  if (dim <= 8) return 1;
  auto gap = [](uint64_t d) { return d > 8 ? d - 8 : 8 - d; };
  uint64_t best_dsub = dim;
  auto consider = [&](uint64_t dsub) {
    if (gap(dsub) < gap(best_dsub) ||
        (gap(dsub) == gap(best_dsub) && dsub < best_dsub))
      best_dsub = dsub;
  };
  // Divisors come in pairs (i, dim / i), so stopping at the square root still sees them all, and
  // testing against the quotient cannot overflow as i * i could. For dim 60 both 10 and 6 lie 2
  // away from 8; the tie goes to 6, so m is 10.
  for (uint64_t i = 1; i <= dim / i; ++i) {
    if (dim % i != 0) continue;
    consider(dim / i);
    consider(i);
  }
  return dim / best_dsub;
}

Result<uint32_t> pq_derive_m_checked(uint32_t dim) {
  if (dim == 0) return Status::invalid_argument("pqDeriveM: dim must be > 0");
  return static_cast<uint32_t>(pq_derive_m(dim));
}

uint64_t pq_code_bytes_per_vector(uint64_t m, uint32_t bits) {
  // Rounds up without forming m + 1: m = 5 gives 5 - 2 = 3 bytes.
  return bits == 4 ? m - m / 2 : m;
}

uint64_t pq_codes_bytes(uint64_t n, uint64_t m, uint32_t bits) {
  uint64_t product = 0;
  // Without saturation an overflowing size would wrap to a small one and pass as within budget.
  if (__builtin_mul_overflow(n, pq_code_bytes_per_vector(m, bits), &product))
    return UINT64_MAX;
  return product;
}

Result<uint64_t> pq_estimate_codes_bytes(BigIntWord n, uint32_t m,
                                         uint32_t bits) {
  if (n.negative) return Status::invalid_argument(kNegative);
  if (bits != 4 && bits != 8)
    return Status::invalid_argument(
        "pqEstimateCodesBytes: bits_per_code must be 4 or 8, got " +
        std::to_string(bits));
  return pq_codes_bytes(n.low, m, bits);
}

Result<PqAutoTuneResult> pq_auto_tune_config(BigIntWord n, uint32_t m,
                                             uint32_t ksub,
                                             uint32_t iterations,
                                             uint32_t training_sample,
                                             uint32_t current_bits,
                                             BigIntWord budget) {
  if (n.negative) return Status::invalid_argument(kNegative);
  if (current_bits != 4 && current_bits != 8)
    return Status::invalid_argument(
        "pqAutoTuneConfig: current_bits_per_code must be 4 or 8, got " +
        std::to_string(current_bits));
  if (budget.negative) return Status::invalid_argument(kNegative);
  PqConfig config;
  config.m = m;
  config.ksub = ksub;
  config.bits_per_code = static_cast<uint8_t>(current_bits);
  if (auto bad = config.check_code_width())
    return Status::invalid_argument("pqAutoTuneConfig: input invalid: " +
                                    bad->message());

  const uint64_t limit = budget.low == 0 ? kDefaultPqCodesBudget : budget.low;
  PqAutoTuneResult r;
  r.m = m;
  r.ksub = ksub;
  r.iterations = iterations;
  r.training_sample = training_sample;
  r.bits_per_code = current_bits;
  r.estimated_codes_bytes = pq_codes_bytes(n.low, m, current_bits);
  // With n = 2^30, m = 16 and the default limit of 2^33, 8 bits take 2^34 bytes and 4 bits exactly
  // 2^33, which no longer counts as over.
  if (current_bits == 8 && r.estimated_codes_bytes > limit) {
    r.bits_per_code = 4;
    // Four bits can number only 16 centroids.
    r.ksub = std::min<uint32_t>(ksub, 16);
    r.estimated_codes_bytes = pq_codes_bytes(n.low, m, 4);
    r.downshifted_to_4_bits = true;
  }
  r.still_over_budget = r.estimated_codes_bytes > limit;
  return r;
}

}  // namespace tavrin::vector
