// The AVX2+FMA kernel. Compiled for those instructions by a target attribute,
// so the rest of the build stays portable; only called after the dispatcher
// has checked the processor and the OS.
#include <immintrin.h>

#include "vector/l2_kernels.h"

namespace tavrin::vector::detail {

__attribute__((target("avx2,fma"))) float l2_squared_avx2_fma(
    const float* a, const float* b, size_t count) {
  __m256 acc = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float sum = 0.0f;
  for (float lane : lanes) sum += lane;  // lane order 0..7
  for (; k < count; ++k) {
    const float d = a[k] - b[k];
    sum += d * d;
  }
  return sum;
}

__attribute__((target("avx2,fma"))) void l2_squared_four_avx2_fma(
    const float* a, const float* const* b, size_t count, float* out) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps(), _mm256_setzero_ps()};
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 q = _mm256_loadu_ps(a + k);
    for (int v = 0; v < 4; ++v) {
      const __m256 d = _mm256_sub_ps(q, _mm256_loadu_ps(b[v] + k));
      acc[v] = _mm256_fmadd_ps(d, d, acc[v]);
    }
  }
  for (int v = 0; v < 4; ++v) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc[v]);
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    for (size_t j = k; j < count; ++j) {
      const float d = a[j] - b[v][j];
      sum += d * d;
    }
    out[v] = sum;
  }
}

}  // namespace tavrin::vector::detail
