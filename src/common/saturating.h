// Unsigned 64-bit arithmetic that stops at the largest value instead of
// wrapping: sizes and counts computed from outside input must never wrap
// into small numbers.
#pragma once

#include <cstdint>
#include <limits>

namespace tavrin {

inline constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max()
                                          : r;
}

inline constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

inline constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max()
                                          : r;
}

// A double as an unsigned 64-bit integer, saturating: NaN and negative
// numbers give 0, fractions are truncated toward zero, and numbers at or
// above 2^64 (Infinity included) give 2^64 - 1.
inline constexpr uint64_t saturating_u64_from_double(double x) {
  if (!(x >= 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace tavrin
