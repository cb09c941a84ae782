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

}  // namespace tavrin::vector::detail
