/*
 * Computes squared distances through the function pointer g_kernel, which starts out at
 * select_and_run. That first target reads the processor's features through cpu(), installs the
 * chosen kernel in its own place and then finishes the call it was given. g_kind records the same
 * choice as an enum. l2_squared_many dispatches on g_kind, so it has to force the selection before
 * reading it.
 */
#include "vector/distance.h"

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "vector/l2_kernels.h"

namespace tavrin::vector {
namespace detail {

float l2_squared_portable(const float* a, const float* b, size_t count) {
  float sum = 0.0f;
  for (size_t k = 0; k < count; ++k) {
    const float d = a[k] - b[k];
    sum += d * d;
  }
  return sum;
}

}  // namespace detail

namespace {

using KernelFn = float (*)(const float*, const float*, size_t);

struct CpuSupport {
  bool avx2_fma = false;
  bool avx512f = false;
};

// XCR0: which register states the OS saves on a context switch.
uint64_t read_xcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

CpuSupport detect() {
  CpuSupport out;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return out;
  const bool fma = ecx & (1u << 12);
  const bool osxsave = ecx & (1u << 27);
  const bool avx = ecx & (1u << 28);
  // This test must come before read_xcr0: xgetbv raises an invalid-opcode fault unless the OS has
  // set OSXSAVE. Returning here leaves both flags false, which ends in the portable kernel.
  if (!osxsave || !avx) return out;
  const uint64_t xcr0 = read_xcr0();
  // Each mask needs all its bits: an XCR0 of 0x7 passes 0x6 but fails 0xE6, so AVX2 may be used
  // and AVX-512F may not.
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;     // SSE and AVX state
  const bool zmm_saved = (xcr0 & 0xE6) == 0xE6;   // plus opmask, ZMM0-31
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return out;
  const bool avx2 = ebx & (1u << 5);
  const bool avx512f = ebx & (1u << 16);
  out.avx2_fma = ymm_saved && avx2 && fma;
  out.avx512f = zmm_saved && avx512f;
  return out;
}

const CpuSupport& cpu() {
  static const CpuSupport support = detect();
  return support;
}

KernelFn kernel_fn(L2Kernel kernel) {
  switch (kernel) {
    case L2Kernel::kAvx512f:
      return detail::l2_squared_avx512f;
    case L2Kernel::kAvx2Fma:
      return detail::l2_squared_avx2_fma;
    case L2Kernel::kPortable:
      break;
  }
  return detail::l2_squared_portable;
}

L2Kernel best_kernel() {
  if (cpu().avx512f) return L2Kernel::kAvx512f;
  if (cpu().avx2_fma) return L2Kernel::kAvx2Fma;
  return L2Kernel::kPortable;
}

float select_and_run(const float* a, const float* b, size_t count);

// Constant-initialized, so a distance computed by another file's static initializer already finds
// a callable pointer here.
std::atomic<KernelFn> g_kernel{select_and_run};
std::atomic<L2Kernel> g_kind{L2Kernel::kPortable};
std::once_flag g_select_once;

void select_l2_kernel() {
  std::call_once(g_select_once, [] {
    const L2Kernel kind = best_kernel();
    // Stored before the release below, so a thread that acquires the new pointer also sees the
    // matching kind.
    g_kind.store(kind, std::memory_order_relaxed);
    g_kernel.store(kernel_fn(kind), std::memory_order_release);
  });
}

float select_and_run(const float* a, const float* b, size_t count) {
  select_l2_kernel();
  // call_once has returned, so the pointer loaded here is a real kernel and never select_and_run
  // again.
  return g_kernel.load(std::memory_order_acquire)(a, b, count);
}

}  // namespace

float l2_squared(const float* a, const float* b, size_t count) {
  return g_kernel.load(std::memory_order_acquire)(a, b, count);
}

float l2_squared(std::span<const float> a, std::span<const float> b) {
  return l2_squared(a.data(), b.data(), std::min(a.size(), b.size()));
}

void l2_squared_many(const float* query, const float* const* vectors,
                     size_t n, size_t dim, float* out) {
  // The static guard lets later calls skip even call_once; its completed initialization also
  // orders the g_kind store before the relaxed load below.
  static const bool selected = (select_l2_kernel(), true);
  (void)selected;
  const L2Kernel kind = g_kind.load(std::memory_order_relaxed);
  using Four = void (*)(const float*, const float* const*, size_t, float*);
  Four four = nullptr;
  if (kind == L2Kernel::kAvx512f) four = detail::l2_squared_four_avx512f;
  if (kind == L2Kernel::kAvx2Fma) four = detail::l2_squared_four_avx2_fma;
  size_t i = 0;
  if (four != nullptr) {
    for (; i + 4 <= n; i += 4) four(query, vectors + i, dim, out + i);
    // Two or three left: one more call of four, the last vector repeated
    // (each lane is summed on its own, so the repeats change nothing), in
    // about the time of one distance instead of one each.
    if (n - i >= 2) {
      // With n = 7 the loop above stops at i = 4 and tail holds vectors 4, 5, 6, 6; with n = 6 it
      // holds 4, 5, 5, 5. Only the first n - i sums are copied out.
      const float* tail[4] = {vectors[i], vectors[i + 1], vectors[n - 1],
                              vectors[n - 1]};
      float sums[4];
      four(query, tail, dim, sums);
      for (size_t t = 0; i < n; ++i, ++t) out[i] = sums[t];
    }
  }
  for (; i < n; ++i) out[i] = l2_squared(query, vectors[i], dim);
}

L2Kernel active_l2_kernel() {
  select_l2_kernel();
  return g_kind.load(std::memory_order_relaxed);
}

bool l2_kernel_supported(L2Kernel kernel) {
  switch (kernel) {
    case L2Kernel::kAvx512f:
      return cpu().avx512f;
    case L2Kernel::kAvx2Fma:
      return cpu().avx2_fma;
    case L2Kernel::kPortable:
      return true;
  }
  return false;
}

const char* l2_kernel_name(L2Kernel kernel) {
  switch (kernel) {
    case L2Kernel::kAvx512f:
      return "avx512f";
    case L2Kernel::kAvx2Fma:
      return "avx2+fma";
    case L2Kernel::kPortable:
      break;
  }
  return "portable";
}

float l2_squared_with(L2Kernel kernel, const float* a, const float* b,
                      size_t count) {
  return kernel_fn(kernel)(a, b, count);
}

bool override_l2_kernel_for_testing(L2Kernel kernel) {
  if (!l2_kernel_supported(kernel)) return false;
  // Uses up the one-time selection first; otherwise a later l2_squared_many or active_l2_kernel
  // could still run it and overwrite the override.
  select_l2_kernel();
  g_kind.store(kernel, std::memory_order_relaxed);
  g_kernel.store(kernel_fn(kernel), std::memory_order_release);
  return true;
}

}  // namespace tavrin::vector
