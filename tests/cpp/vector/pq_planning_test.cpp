// PQ planning: code-byte estimates and fitting a configuration into a byte
// budget, with their refusals in order.
#include "vector/pq_planning.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tavrin::vector {
namespace {
namespace pq_planning_test {

BigIntWord big(uint64_t v) { return {false, v, true}; }
// Differs from what big() builds in its first field, the sign, and is refused wherever it is
// passed as a count or a budget.
constexpr BigIntWord kNegative{true, 1, true};

TEST(PqPlanning, DeriveMChecked) {
  // Every expected m divides dim, so the subspaces are equally wide. Multiples of eight get
  // subspaces of eight (384 / 48 = 8), others a nearby width: 12 gives two of six, 100 gives ten
  // of ten. Primes go either way: 13 stays one subspace, while 17 is split into 17 single
  // components.
  const struct {
    uint32_t dim;
    uint32_t m;
  } cases[] = {{1, 1},   {8, 1},   {9, 1},    {12, 2},  {13, 1},
               {16, 2},  {17, 17}, {30, 5},   {100, 10}, {384, 48},
               {768, 96}, {4294967291u, 4294967291u}};  // a prime
  for (const auto& c : cases) {
    auto m = pq_derive_m_checked(c.dim);
    ASSERT_OK(m);
    EXPECT_EQ(*m, c.m) << c.dim;
  }
  // Zero has no subspace to divide into and is an error rather than an m of 0.
  auto zero = pq_derive_m_checked(0);
  ASSERT_FALSE(zero.is_ok());
  EXPECT_EQ(zero.error().message(), "pqDeriveM: dim must be > 0");
}

TEST(PqPlanning, EstimateCodesBytes) {
  // At 8 bits a row takes m bytes; at 4 bits two codes share a byte and an odd m rounds up, so m 5
  // takes 3 bytes and 1000 rows take 3000. Rounding is per row, not over the total, which would
  // give 2500. A product past 64 bits is held at UINT64_MAX instead of wrapping to a small number
  // that would seem to fit a budget.
  const struct {
    uint64_t n;
    uint32_t m;
    uint32_t bits;
    uint64_t bytes;
  } cases[] = {
      {1000, 5, 4, 3000},
      {1000, 5, 8, 5000},
      {1000, 1, 4, 1000},
      {0, 48, 8, 0},
      {7, 0, 8, 0},
      {uint64_t{1} << 63, 2, 8, UINT64_MAX},  // 2^64 saturates
      {uint64_t{1} << 63, 2, 4, uint64_t{1} << 63},
      {UINT64_MAX, 1, 8, UINT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = pq_estimate_codes_bytes(big(c.n), c.m, c.bits);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.bytes) << c.n << " " << c.m << " " << c.bits;
  }
  const struct {
    BigIntWord n;
    uint32_t bits;
    const char* error;
  } refusals[] = {
      {big(1000), 6, "pqEstimateCodesBytes: bits_per_code must be 4 or 8, got 6"},
      {big(1), 0, "pqEstimateCodesBytes: bits_per_code must be 4 or 8, got 0"},
      {kNegative, 6, "BigInt must be non-negative"},  // n is checked first
  };
  for (const auto& c : refusals) {
    // m stays at 5 because no refusal here depends on it.
    auto r = pq_estimate_codes_bytes(c.n, 5, c.bits);
    ASSERT_FALSE(r.is_ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// An 8-bit configuration over budget drops to 4 bits, with ksub capped at 16 and the size worked
// out again. For a million rows of m 48 that is 48000000 bytes down to 24000000. m is never
// reduced, so the result can still be too big; that is reported in the last flag, not as an error.
// The flag before it tells whether the width was lowered.
TEST(PqPlanning, AutoTuneTable) {
  constexpr uint64_t kMillion = 1000000;
  const struct {
    uint64_t n;
    uint32_t m;
    uint32_t ksub;
    uint32_t bits;
    // Zero selects the default of 2^33 bytes, not an empty budget. The last two rows sit on either
    // side of it: 2^32 rows of 2 bytes fit exactly, and one row more forces 4 bits.
    uint64_t budget;
    PqAutoTuneResult want;
  } cases[] = {
      // Default budget (0) is 2^33: 48 MB fits at 8 bits.
      {kMillion, 48, 256, 8, 0, {48, 256, 25, 1000, 8, 48000000, false, false}},
      {kMillion, 48, 256, 8, 10000000,
       {48, 16, 25, 1000, 4, 24000000, true, true}},
      {kMillion, 48, 256, 8, 30000000,
       {48, 16, 25, 1000, 4, 24000000, true, false}},
      // Exactly on the budget stays.
      {kMillion, 48, 256, 8, 48000000,
       {48, 256, 25, 1000, 8, 48000000, false, false}},
      {kMillion, 48, 256, 8, 47999999,
       {48, 16, 25, 1000, 4, 24000000, true, false}},
      // ksub below 16 is kept when downshifting; odd m rounds up.
      {kMillion, 5, 8, 8, 1, {5, 8, 25, 1000, 4, 3000000, true, true}},
      // At 4 bits nothing changes, over budget or not.
      {kMillion, 48, 8, 4, 1, {48, 8, 25, 1000, 4, 24000000, false, true}},
      {kMillion, 48, 16, 4, 0, {48, 16, 25, 1000, 4, 24000000, false, false}},
      // 2^64 * 4 overflows at both widths: saturated, always over.
      {uint64_t{1} << 63, 4, 256, 8, 0,
       {4, 16, 25, 1000, 4, UINT64_MAX, true, true}},
      // Just under the default budget (2^33) at 8 bits.
      {uint64_t{1} << 32, 2, 256, 8, 0,
       {2, 256, 25, 1000, 8, uint64_t{1} << 33, false, false}},
      {(uint64_t{1} << 32) + 1, 2, 256, 8, 0,
       {2, 16, 25, 1000, 4, (uint64_t{1} << 32) + 1, true, false}},
  };
  for (const auto& c : cases) {
    // The 25 and 1000 are only carried through and must come back unchanged in every result.
    auto r = pq_auto_tune_config(big(c.n), c.m, c.ksub, 25, 1000, c.bits,
                                 big(c.budget));
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want) << c.n << " m " << c.m << " ksub " << c.ksub
                          << " bits " << c.bits << " budget " << c.budget;
  }
}

// The checks run in the order n, bits, budget, ksub. Each of the first rows mends the fault just
// reported and leaves the later ones in, so the next message proves the order.
TEST(PqPlanning, AutoTuneRefusalsInOrder) {
  const struct {
    BigIntWord n;
    // The ceiling is the number of values a code can hold: 16 at 4 bits and 256 at 8. Both are
    // accepted, and one more is refused.
    uint32_t ksub;
    uint32_t bits;
    BigIntWord budget;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {kNegative, 999, 6, kNegative, "BigInt must be non-negative"},
      {big(1), 999, 6, kNegative,
       "pqAutoTuneConfig: current_bits_per_code must be 4 or 8, got 6"},
      {big(1), 999, 8, kNegative, "BigInt must be non-negative"},
      {big(1), 17, 4, big(0),
       "pqAutoTuneConfig: input invalid: PqConfig: ksub 17 exceeds 16 (the "
       "4-bit code ceiling)"},
      {big(1), 257, 8, big(0),
       "pqAutoTuneConfig: input invalid: PqConfig: ksub 257 exceeds 256 (the "
       "8-bit code ceiling)"},
      {big(1), 256, 8, big(0), nullptr},
      {big(1), 16, 4, big(0), nullptr},
      {big(1), 0, 8, big(0), nullptr},  // no lower bound
  };
  for (const auto& c : cases) {
    auto r = pq_auto_tune_config(c.n, 4, c.ksub, 1, 1, c.bits, c.budget);
    // Accepted rows have no message to compare, so they must leave the loop before the refusal
    // checks.
    if (!c.error) {
      EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r.is_ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace pq_planning_test
}  // namespace
}  // namespace tavrin::vector
