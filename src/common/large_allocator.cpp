#include "common/large_allocator.h"

#include <sys/mman.h>

#include <cstdlib>
#include <string>

#include "common/fatal.h"

namespace tavrin {
namespace {

size_t mapped_size(size_t bytes) {
  return (bytes + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
}

}  // namespace

size_t checked_bytes(size_t n, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes))
    fatal("out of memory: an array of " + std::to_string(n) + " elements of " +
          std::to_string(size) + " bytes");
  return bytes;
}

void* allocate_large(size_t bytes) {
  if (bytes < kLargeBlockBytes) return ::operator new(bytes);
  // Map one block more than needed and cut it down to an aligned range, so
  // that every 2 MiB of the block can be one huge page.
  const size_t size = mapped_size(bytes);
  const size_t reach = size + kLargeBlockBytes;
  void* raw = mmap(nullptr, reach, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    fatal("out of memory: mapping " + std::to_string(reach) + " bytes failed");
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned =
      (start + kLargeBlockBytes - 1) & ~uintptr_t{kLargeBlockBytes - 1};
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = aligned + size;
  if (start + reach > end)
    munmap(reinterpret_cast<void*>(end), start + reach - end);
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, size, MADV_HUGEPAGE);  // a hint; refusal changes nothing
  return block;
}

void free_large(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes < kLargeBlockBytes) {
    ::operator delete(block);
    return;
  }
  munmap(block, mapped_size(bytes));
}

}  // namespace tavrin
