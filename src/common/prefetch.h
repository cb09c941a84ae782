// A read hint the compiler keeps: GCC drops a bare __builtin_prefetch whose
// address takes a few multiplications to compute (a hash), so the address
// is first handed to an empty volatile asm. Never faults, changes nothing.
#pragma once

namespace tavrin {

inline void prefetch_for_read(const void* address) {
#if defined(__GNUC__)
  __asm__ volatile("" : : "r"(address));
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace tavrin
