#include "common/large_allocator.h"

#include <sys/mman.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/mutex.h"

namespace tavrin {
namespace {

// Freed blocks kept for reuse, process-wide, up to this many bytes: a block
// that comes back (a drained tail, a sort's scratch, a segment image the
// host let go) is already mapped and its pages already zeroed by the
// kernel, which costs more than the copy into them.
constexpr size_t kCachedBytes = size_t{64} << 20;

constexpr size_t kPageBytes = 4096;

// madvise(advice) over the whole pages of `page` bytes within
// [at, at + bytes); a hint, so a refusal changes nothing.
void advise_whole_pages(void* at, size_t bytes, size_t page, int advice) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(at);
  const uintptr_t first = (start + page - 1) & ~uintptr_t{page - 1};
  const uintptr_t end = (start + bytes) & ~uintptr_t{page - 1};
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, advice);
}

size_t mapped_size(size_t bytes) {
  return (bytes + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
}

// Blocks are kept and handed out again by their mapped size exactly (a
// multiple of 2 MiB), so that a block is always freed with the size it was
// mapped with. The most recently freed blocks are kept: room for a block is
// made by unmapping the oldest ones.
class BlockCache {
 public:
  // The most recently kept block of `size`, or null.
  void* take(size_t size) {
    MutexLock lock(&mu_);
    for (size_t i = blocks_.size(); i-- > 0;) {
      if (blocks_[i].size != size) continue;
      void* at = blocks_[i].at;
      blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(i));
      held_ -= size;
      return at;
    }
    return nullptr;
  }
  // Keeps the block; false (the caller unmaps it) when it alone is larger
  // than the cache.
  bool keep(void* at, size_t size) {
    if (size > kCachedBytes) return false;
    std::vector<Block> evicted;
    {
      MutexLock lock(&mu_);
      while (held_ + size > kCachedBytes) {
        evicted.push_back(blocks_.front());
        held_ -= blocks_.front().size;
        blocks_.erase(blocks_.begin());
      }
      blocks_.push_back({at, size});
      held_ += size;
    }
    for (const Block& b : evicted) munmap(b.at, b.size);
    return true;
  }

 private:
  struct Block {
    void* at;
    size_t size;
  };
  Mutex mu_;
  std::vector<Block> blocks_ TAVRIN_GUARDED_BY(mu_);
  size_t held_ TAVRIN_GUARDED_BY(mu_) = 0;
};

BlockCache& cache() {
  static BlockCache* c = new BlockCache();  // never destroyed
  return *c;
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
  if (void* reused = cache().take(size)) return reused;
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
  hint_huge_pages(block, size);
  return block;
}

void free_large(void* block, size_t bytes) {
  if (block != nullptr && bytes >= kLargeBlockBytes &&
      cache().keep(block, mapped_size(bytes)))
    return;
  release_large(block, bytes);
}

void prefault_for_write(void* at, size_t bytes) {
  advise_whole_pages(at, bytes, kPageBytes, MADV_POPULATE_WRITE);
}

void hint_huge_pages(void* at, size_t bytes) {
  advise_whole_pages(at, bytes, kLargeBlockBytes, MADV_HUGEPAGE);
}

void release_large(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes < kLargeBlockBytes) {
    ::operator delete(block);
    return;
  }
  munmap(block, mapped_size(bytes));
}

}  // namespace tavrin
