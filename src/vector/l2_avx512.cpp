// The AVX-512F kernel. Compiled for AVX-512F by a target attribute, so the
// rest of the build stays portable; only called after the dispatcher has
// checked the processor and the OS.
#include <immintrin.h>

#include "vector/l2_kernels.h"

namespace tavrin::vector::detail {

__attribute__((target("avx512f"))) float l2_squared_avx512f(
    const float* a, const float* b, size_t count) {
  __m512 acc = _mm512_setzero_ps();
  size_t k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + k), _mm512_loadu_ps(b + k));
    acc = _mm512_fmadd_ps(d, d, acc);
  }
  // Lanes summed pairwise: 16 -> 8 -> 4 -> 2 -> 1.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  for (int width = 8; width >= 1; width /= 2)
    for (int i = 0; i < width; ++i) lanes[i] += lanes[i + width];
  float sum = lanes[0];
  for (; k < count; ++k) {
    const float d = a[k] - b[k];
    sum += d * d;
  }
  return sum;
}

}  // namespace tavrin::vector::detail
