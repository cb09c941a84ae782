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

inline constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max()
                                          : r;
}

}  // namespace tavrin
