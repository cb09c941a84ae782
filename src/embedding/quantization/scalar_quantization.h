// Scalar quantisation of a vector over its own value range: SQ8 (one code
// byte per element) and SQ4 (two 4-bit codes per byte, the even element in
// the high nibble). Code c stands for c * scale + min, with scale
// (max - min) / 255 or / 15. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/status.h"

namespace tavrin::embedding {

struct Sq8Codes {
  std::vector<uint8_t> codes;
  double min = 0;
  double max = 0;
};

struct Sq4Codes {
  std::vector<uint8_t> codes;  // (dim + 1) / 2 bytes
  double min = 0;
  double max = 0;
  uint32_t dim = 0;
};

// The range: the smallest and largest element, NaN elements skipped (a
// vector of NaNs keeps +infinity and -infinity).
struct ValueRange {
  double min;
  double max;
};
ValueRange value_range(std::span<const double> v);

// Codes round((v - min) * 255 / range) clamped to 0..255 (halves away from
// zero, a NaN product gives 0); every code 128 when the range is exactly 0.
// An empty vector fails with "Vector cannot be empty".
Result<Sq8Codes> quantize_sq8(std::span<const double> v);
// The same with 15 levels; every byte 0x88 when the range is exactly 0. For
// odd lengths the last low nibble is padding. `dim` is the element count
// (kept to 32 bits, as it crosses the boundary).
Result<Sq4Codes> quantize_sq4(std::span<const double> v);

// One value per code byte: c * scale + min. The range is not checked.
std::vector<double> dequantize_sq8(std::span<const uint8_t> codes, double min,
                                   double max);
// At most `dim` values: the high nibble of every byte, the low nibble while
// fewer than `dim` values are out. Fewer when the codes are short.
std::vector<double> dequantize_sq4(std::span<const uint8_t> codes, double min,
                                   double max, uint32_t dim);

// The SQ4 codes of `packed` one per byte, at most `dim` of them (fewer when
// `packed` is short).
std::vector<uint8_t> unpack_sq4(std::span<const uint8_t> packed, uint32_t dim);

}  // namespace tavrin::embedding
