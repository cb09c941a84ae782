// LargeAllocator<T>: an allocator for big flat arrays that are filled right
// after they are allocated (tail buffers of rows, sort scratch, segment
// images). Two differences from std::allocator:
//   - blocks of 2 MiB or more are mapped on their own, 2 MiB-aligned, with a
//     transparent-huge-page hint, so that filling one costs a page fault per
//     2 MiB instead of one per 4 KiB (a fault costs far more than the bytes
//     it zeroes, and the kernel zeroes them anyway);
//   - elements are default-initialised: a resize() of trivial elements
//     leaves them as they are instead of writing zeros first.
// Running out of memory ends the process, as for every allocation of the
// engine. Thread-safe (stateless).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin {

// Blocks of at least this many bytes are mapped with the huge-page hint.
inline constexpr size_t kLargeBlockBytes = size_t{2} << 20;

void* allocate_large(size_t bytes);
// n * size, or the end of the process when that does not fit.
size_t checked_bytes(size_t n, size_t size);
void free_large(void* block, size_t bytes);
// Faults in the whole pages within [at, at + bytes) for writing, in one call
// rather than one fault per page, for memory about to be filled that may be
// fresh (a fault costs far more than the bytes it zeroes). A hint: memory
// already there, or a kernel that refuses, changes nothing.
void prefault_for_write(void* at, size_t bytes);
// Asks for the whole 2 MiB pages within [at, at + bytes) to be backed by
// huge pages as they are first written, so that random reads over them miss
// the TLB far less. A hint: a kernel that refuses changes nothing.
void hint_huge_pages(void* at, size_t bytes);
// free_large without the reuse cache: the block goes back to the system.
void release_large(void* block, size_t bytes);

template <class T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}  // NOLINT

  T* allocate(size_t n) {
    return static_cast<T*>(allocate_large(checked_bytes(n, sizeof(T))));
  }
  void deallocate(T* p, size_t n) noexcept { free_large(p, n * sizeof(T)); }

  // Default-initialisation where value-initialisation was asked for.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

// LargeAllocator for a table that lives as long as its owner (a store's
// in-memory delta): a freed block is unmapped at once, never kept for
// reuse, so that dropping the table hands its memory back to the system.
template <class T>
struct TableAllocator : LargeAllocator<T> {
  template <class U>
  struct rebind {
    using other = TableAllocator<U>;
  };

  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}  // NOLINT

  void deallocate(T* p, size_t n) noexcept {
    release_large(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes of a large image (a segment handed to JavaScript, a copied Buffer).
using LargeBytes = std::vector<uint8_t, LargeAllocator<uint8_t>>;

}  // namespace tavrin
