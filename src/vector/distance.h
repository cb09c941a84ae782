// l2_squared: the one distance of the vector index, the squared Euclidean
// distance (no square root). Graph build, PQ and search all call it.
//
// Three implementations: AVX-512F (16 lanes), AVX2 with FMA (8 lanes) and a
// portable loop. The first distance computed in the process picks the
// widest one that both the processor and the operating system support (the
// OS must save the wide registers on a context switch) and installs it for
// the life of the process; later calls pay no feature test. The choice is
// thread-safe: concurrent first callers wait for one selection. The three
// agree except in the last bits of the sum.
#pragma once

#include <cstddef>
#include <span>

namespace tavrin::vector {

enum class L2Kernel : unsigned char { kPortable, kAvx2Fma, kAvx512f };

// Sum over the first min(a.size(), b.size()) components of (a_k - b_k)^2.
float l2_squared(std::span<const float> a, std::span<const float> b);
// The same over `count` components of two arrays.
float l2_squared(const float* a, const float* b, size_t count);

// out[i] = l2_squared(query, vectors[i], dim) for i < n, bit for bit, with
// four vectors summed at a time (their loads overlap).
void l2_squared_many(const float* query, const float* const* vectors,
                     size_t n, size_t dim, float* out);

// The kernel installed (selecting it if no distance was computed yet).
L2Kernel active_l2_kernel();
// Whether this processor and OS can run `kernel`.
bool l2_kernel_supported(L2Kernel kernel);
// "avx512f", "avx2+fma" or "portable".
const char* l2_kernel_name(L2Kernel kernel);

// Runs one given kernel. REQUIRES: l2_kernel_supported(kernel).
float l2_squared_with(L2Kernel kernel, const float* a, const float* b,
                      size_t count);

// Tests only: installs `kernel` in place of the selected one. Returns false
// (and changes nothing) when the processor cannot run it. Not for use while
// other threads compute distances.
bool override_l2_kernel_for_testing(L2Kernel kernel);

}  // namespace tavrin::vector
