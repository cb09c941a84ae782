// Atomic access to aligned words of a shared memory map, and the spin-wait
// used by sequence-lock readers.
//
// Readers of an MKV1 file run beside its writers without a lock, so every
// word that a writer may change while a reader looks is read and written
// through std::atomic_ref: writers store with release and readers load with
// acquire, which is what makes a sequence check sound (a reader that saw
// any byte of a write also sees the sequence that announced it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tavrin::durable::mapped {

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

// REQUIRES: `p` is aligned for T and lies inside a live mapping.
template <class T>
std::atomic_ref<T> word(const std::byte* p) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<std::byte*>(p)));
}

inline uint32_t load32(const std::byte* p,
                       std::memory_order mo = std::memory_order_relaxed) {
  return word<uint32_t>(p).load(mo);
}
inline uint64_t load64(const std::byte* p,
                       std::memory_order mo = std::memory_order_relaxed) {
  return word<uint64_t>(p).load(mo);
}
inline void store32(std::byte* p, uint32_t v,
                    std::memory_order mo = std::memory_order_release) {
  word<uint32_t>(p).store(v, mo);
}
inline void store64(std::byte* p, uint64_t v,
                    std::memory_order mo = std::memory_order_release) {
  word<uint64_t>(p).store(v, mo);
}
inline uint32_t add32(std::byte* p, uint32_t v) {
  return word<uint32_t>(p).fetch_add(v, std::memory_order_relaxed);
}
inline uint32_t sub32(std::byte* p, uint32_t v) {
  return word<uint32_t>(p).fetch_sub(v, std::memory_order_relaxed);
}

// Opens a sequence-locked section: the sequence turns odd. The stores that
// follow must be release stores so that none is seen before this.
inline void seq_enter(std::byte* seq) {
  word<uint64_t>(seq).fetch_add(1, std::memory_order_acq_rel);
}
// Closes it: the sequence turns even, after every store of the section.
inline void seq_leave(std::byte* seq) {
  word<uint64_t>(seq).fetch_add(1, std::memory_order_release);
}

// The wait between two looks at an odd or moving sequence: a CPU pause for
// the first tries, then a yield so that a preempted writer gets to finish.
class SpinWait {
 public:
  void pause() {
    if (count_ < kPauses) {
      ++count_;
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr uint32_t kPauses = 64;
  uint32_t count_ = 0;
};

}  // namespace tavrin::durable::mapped
