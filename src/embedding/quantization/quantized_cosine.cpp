#include "embedding/quantization/quantized_cosine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "common/ordered_parallel.h"
#include "embedding/quantization/scalar_quantization.h"
#include "embedding/vector_math/distance.h"

// The closed form is evaluated exactly in the grouping written below.
#pragma STDC FP_CONTRACT OFF

namespace tavrin::embedding {
namespace {

struct CodeSums {
  uint64_t a = 0, b = 0, aa = 0, bb = 0, ab = 0;
};

// The five sums over n paired codes. Blocks of at most 65,536 codes keep
// 32-bit partial sums exact (255^2 * 65,536 < 2^32), which the compiler
// turns into wide multiply-adds.
CodeSums code_sums(const uint8_t* a, const uint8_t* b, size_t n) {
  constexpr size_t kBlock = 65536;
  CodeSums s;
  for (size_t begin = 0; begin < n; begin += kBlock) {
    const size_t end = std::min(n, begin + kBlock);
    uint32_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (size_t i = begin; i < end; ++i) {
      const uint32_t x = a[i], y = b[i];
      sa += x;
      sb += y;
      saa += x * x;
      sbb += y * y;
      sab += x * y;
    }
    s.a += sa;
    s.b += sb;
    s.aa += saa;
    s.bb += sbb;
    s.ab += sab;
  }
  return s;
}

double clamp_unit(double c) {
  if (c < -1.0) return -1.0;
  if (c > 1.0) return 1.0;
  return c;  // NaN stays NaN
}

// The distance of the dequantised vectors from the sums, with `levels`
// (255 or 15) steps per range and n elements.
double closed_form(const CodeSums& s, double n, double levels, double min_a,
                   double max_a, double min_b, double max_b) {
  const double sa_ = static_cast<double>(s.a), sb_ = static_cast<double>(s.b);
  const double saa = static_cast<double>(s.aa);
  const double sbb = static_cast<double>(s.bb);
  const double sab = static_cast<double>(s.ab);
  const double scale_a = (max_a - min_a) / levels;
  const double scale_b = (max_b - min_b) / levels;
  double norm_a2 = (scale_a * scale_a) * saa +
                   (((min_a + min_a) * scale_a) * sa_ + min_a * (n * min_a));
  double norm_b2 = (scale_b * scale_b) * sbb +
                   (((min_b + min_b) * scale_b) * sb_ + min_b * (n * min_b));
  // Rounding can leave a squared norm slightly below 0, whose root would
  // turn the distance into NaN.
  norm_a2 = std::max(norm_a2, 0.0);
  norm_b2 = std::max(norm_b2, 0.0);
  const double p = std::sqrt(norm_b2) * std::sqrt(norm_a2);
  if (p == 0.0) return 1.0;
  const double dot = sab * (scale_b * scale_a) +
                     ((((min_a * scale_b) * sb_) + ((n * min_a) * min_b)) +
                      ((min_b * scale_a) * sa_));
  return 1.0 - clamp_unit(dot / p);
}

Status mismatch(uint64_t a, uint64_t b) {
  return Status::invalid_argument("Dimension mismatch: " + std::to_string(a) +
                                  " vs " + std::to_string(b));
}

Status empty() { return Status::invalid_argument("Vectors cannot be empty"); }

}  // namespace

Result<double> sq8_cosine_distance(const Sq8Operand& a, const Sq8Operand& b) {
  if (a.codes.size() != b.codes.size())
    return mismatch(a.codes.size(), b.codes.size());
  if (a.codes.empty()) return empty();
  const size_t n = a.codes.size();
  const CodeSums s = code_sums(a.codes.data(), b.codes.data(), n);
  return closed_form(s, static_cast<double>(n), 255.0, a.min, a.max, b.min,
                     b.max);
}

Result<double> sq4_cosine_distance(const Sq4Operand& a, const Sq4Operand& b) {
  if (a.dim != b.dim) return mismatch(a.dim, b.dim);
  if (a.dim == 0) return empty();
  const std::vector<uint8_t> ua = unpack_sq4(a.codes, a.dim);
  const std::vector<uint8_t> ub = unpack_sq4(b.codes, b.dim);
  // Codes past the shorter side are 0 on both sides: they add nothing.
  const size_t pairs = std::min(ua.size(), ub.size());
  const CodeSums s = code_sums(ua.data(), ub.data(), pairs);
  return closed_form(s, static_cast<double>(a.dim), 15.0, a.min, a.max, b.min,
                     b.max);
}

Result<std::vector<double>> sq8_cosine_distance_batch(
    const Sq8Operand& query, std::span<const Sq8Operand> vectors) {
  return map_in_order<double>(
      vectors.size(), kBatchPoolFrom,
      [&](size_t i) { return sq8_cosine_distance(query, vectors[i]); });
}

Result<std::vector<double>> sq4_cosine_distance_batch(
    const Sq4Operand& query, std::span<const Sq4Operand> vectors) {
  return map_in_order<double>(
      vectors.size(), kBatchPoolFrom,
      [&](size_t i) { return sq4_cosine_distance(query, vectors[i]); });
}

}  // namespace tavrin::embedding
