// The AVX-512F kernel. Compiled for AVX-512F by a target attribute, so the
// rest of the build stays portable; only called after the dispatcher has
// checked the processor and the OS.
#include <immintrin.h>

#include "vector/l2_kernels.h"

namespace tavrin::vector::detail {
namespace {

__attribute__((target("avx512f"))) inline float finish(__m512 acc,
                                                      const float* a,
                                                      const float* b,
                                                      size_t k, size_t count) {
  // Lanes summed pairwise: 16 -> 8 -> 4 -> 2 -> 1 (lane i takes lane
  // i + width at each step), in registers, by quarters. (The zero-masked
  // extracts: the plain ones trip a false uninitialised warning of some
  // compilers.)
  const __m128 q0 = _mm512_maskz_extractf32x4_ps(0xF, acc, 0);
  const __m128 q1 = _mm512_maskz_extractf32x4_ps(0xF, acc, 1);
  const __m128 q2 = _mm512_maskz_extractf32x4_ps(0xF, acc, 2);
  const __m128 q3 = _mm512_maskz_extractf32x4_ps(0xF, acc, 3);
  const __m128 sum4 = _mm_add_ps(_mm_add_ps(q0, q2), _mm_add_ps(q1, q3));
  const __m128 sum2 = _mm_add_ps(sum4, _mm_movehl_ps(sum4, sum4));
  const __m128 sum1 = _mm_add_ss(sum2, _mm_shuffle_ps(sum2, sum2, 1));
  float sum = _mm_cvtss_f32(sum1);
  for (; k < count; ++k) {
    const float d = a[k] - b[k];
    sum += d * d;
  }
  return sum;
}

}  // namespace

__attribute__((target("avx512f"))) float l2_squared_avx512f(
    const float* a, const float* b, size_t count) {
  __m512 acc = _mm512_setzero_ps();
  size_t k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + k), _mm512_loadu_ps(b + k));
    acc = _mm512_fmadd_ps(d, d, acc);
  }
  return finish(acc, a, b, k, count);
}

__attribute__((target("avx512f"))) void l2_squared_four_avx512f(
    const float* a, const float* const* b, size_t count, float* out) {
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(),
                   _mm512_setzero_ps(), _mm512_setzero_ps()};
  size_t k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m512 q = _mm512_loadu_ps(a + k);
    for (int v = 0; v < 4; ++v) {
      const __m512 d = _mm512_sub_ps(q, _mm512_loadu_ps(b[v] + k));
      acc[v] = _mm512_fmadd_ps(d, d, acc[v]);
    }
  }
  for (int v = 0; v < 4; ++v) out[v] = finish(acc[v], a, b[v], k, count);
}

}  // namespace tavrin::vector::detail
