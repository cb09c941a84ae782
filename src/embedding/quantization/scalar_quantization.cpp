/*
 * Turns vectors of doubles into 8-bit or 4-bit codes and back. Both quantisers scan for the range,
 * settle the zero-range case themselves, and then run one shared loop whose callback decides where
 * each code is stored. The way back needs the min and max returned with the codes, and for SQ4 the
 * dim too. SQ4 codes are first unpacked to one per byte and then scaled.
 */
#include "embedding/quantization/scalar_quantization.h"

#include <algorithm>
#include <cmath>
#include <limits>

#pragma STDC FP_CONTRACT OFF

namespace tavrin::embedding {
namespace {

constexpr const char* kEmpty = "Vector cannot be empty";

// round(x) clamped to [0, top]; NaN gives 0.
inline uint8_t clamp_code(double x, double top) {
  const double r = std::round(x);
  // Written as a negation so that NaN, which fails every comparison, also returns here; converting
  // it to an integer would be undefined.
  if (!(r > 0.0)) return 0;
  return static_cast<uint8_t>(r > top ? top : r);
}

// The codes of `v` with `levels` steps over its range, one per element.
template <class Emit>
void quantize(std::span<const double> v, ValueRange range, double levels,
              Emit emit) {
  // Callers must rule out a zero range first, as it is the divisor. With range 0 to 10 and 15
  // levels the factor is 1.5, so 3 gives 4.5 and code 5.
  const double factor = levels / (range.max - range.min);
  for (size_t i = 0; i < v.size(); ++i)
    emit(i, clamp_code((v[i] - range.min) * factor, levels));
}

}  // namespace

ValueRange value_range(std::span<const double> v) {
  ValueRange r{std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity()};
  for (double x : v) {
    // Two separate tests, because the first number must set both bounds; with an `else`,
    // descending input would leave max at -infinity.
    if (x < r.min) r.min = x;
    if (x > r.max) r.max = x;
  }
  return r;
}

Result<Sq8Codes> quantize_sq8(std::span<const double> v) {
  if (v.empty()) return Status::invalid_argument(kEmpty);
  const ValueRange range = value_range(v);
  Sq8Codes out{std::vector<uint8_t>(v.size()), range.min, range.max};
  // With a zero range the scale is 0 too, so any code dequantises to min.
  if (range.max - range.min == 0.0) {
    std::fill(out.codes.begin(), out.codes.end(), uint8_t{128});
    return out;
  }
  uint8_t* codes = out.codes.data();
  quantize(v, range, 255.0, [&](size_t i, uint8_t c) { codes[i] = c; });
  return out;
}

Result<Sq4Codes> quantize_sq4(std::span<const double> v) {
  if (v.empty()) return Status::invalid_argument(kEmpty);
  const ValueRange range = value_range(v);
  // The bytes start at 0, which the OR below relies on.
  Sq4Codes out{std::vector<uint8_t>((v.size() + 1) / 2), range.min, range.max,
               static_cast<uint32_t>(v.size())};
  if (range.max - range.min == 0.0) {
    std::fill(out.codes.begin(), out.codes.end(), uint8_t{0x88});
    return out;
  }
  uint8_t* codes = out.codes.data();
  quantize(v, range, 15.0, [&](size_t i, uint8_t c) {
    // Codes 10 and 3 share the byte 0xA3.
    codes[i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(c << 4) : c;
  });
  return out;
}

std::vector<double> dequantize_sq8(std::span<const uint8_t> codes, double min,
                                   double max) {
  const double scale = (max - min) / 255.0;
  std::vector<double> out(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) out[i] = codes[i] * scale + min;
  return out;
}

std::vector<uint8_t> unpack_sq4(std::span<const uint8_t> packed,
                                uint32_t dim) {
  // For dim 5, three bytes give 5 codes and drop the padding nibble; two bytes give only 4.
  const size_t count = std::min<size_t>(dim, packed.size() * 2);
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = packed[i / 2];
    out[i] = (i % 2 == 0) ? byte >> 4 : byte & 0x0f;
  }
  return out;
}

std::vector<double> dequantize_sq4(std::span<const uint8_t> codes, double min,
                                   double max, uint32_t dim) {
  const double scale = (max - min) / 15.0;
  const std::vector<uint8_t> unpacked = unpack_sq4(codes, dim);
  std::vector<double> out(unpacked.size());
  for (size_t i = 0; i < unpacked.size(); ++i)
    out[i] = unpacked[i] * scale + min;
  return out;
}

}  // namespace tavrin::embedding
