// The three implementations behind l2_squared (distance.h), each in its own
// translation unit so that only its functions use the wide instructions.
#pragma once

#include <cstddef>

namespace tavrin::vector::detail {

float l2_squared_portable(const float* a, const float* b, size_t count);
float l2_squared_avx2_fma(const float* a, const float* b, size_t count);
float l2_squared_avx512f(const float* a, const float* b, size_t count);

// Four distances from `a` at once, each summed exactly as the one-vector
// kernel of the same width sums it.
void l2_squared_four_avx2_fma(const float* a, const float* const* b,
                              size_t count, float* out);
void l2_squared_four_avx512f(const float* a, const float* const* b,
                             size_t count, float* out);

}  // namespace tavrin::vector::detail
