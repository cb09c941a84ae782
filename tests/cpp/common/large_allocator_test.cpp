// Large blocks: free_large keeps a block mapped for the next allocation of
// its size; release_large and TableAllocator hand it back to the system.
#include "common/large_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace tavrin {
namespace {
namespace large_allocator_test {

// Whether every page of [at, at + bytes) is mapped in this process.
bool mapped(const void* at, size_t bytes) {
  std::vector<unsigned char> pages(
      (bytes + static_cast<size_t>(getpagesize()) - 1) / getpagesize());
  errno = 0;
  const int rc = mincore(const_cast<void*>(at), bytes, pages.data());
  EXPECT_TRUE(rc == 0 || errno == ENOMEM) << "mincore errno " << errno;
  return rc == 0;
}

constexpr size_t kBytes = 3 * kLargeBlockBytes + 5;  // maps 4 blocks

TEST(LargeAllocator, BlocksAreHugePageAlignedAndFreedOnesAreReused) {
  void* first = allocate_large(kBytes);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(first) % kLargeBlockBytes, 0u);
  static_cast<uint8_t*>(first)[kBytes - 1] = 7;  // the whole range is usable
  free_large(first, kBytes);
  EXPECT_TRUE(mapped(first, kBytes));  // kept for reuse
  void* second = allocate_large(kBytes);
  EXPECT_EQ(second, first);
  free_large(second, kBytes);
}

TEST(LargeAllocator, ReleasedBlocksAreUnmappedAtOnce) {
  void* block = allocate_large(kBytes);
  ASSERT_TRUE(mapped(block, kBytes));
  release_large(block, kBytes);
  EXPECT_FALSE(mapped(block, kBytes));
  release_large(nullptr, kBytes);  // no effect
  release_large(allocate_large(100), 100);  // small blocks: the heap's
}

TEST(LargeAllocator, ATableAllocatorsArrayLeavesNothingMappedBehind) {
  const void* data;
  {
    std::vector<uint64_t, TableAllocator<uint64_t>> table(kBytes / 8);
    table.back() = 1;
    data = table.data();
    ASSERT_TRUE(mapped(data, kBytes / 8 * 8));
  }
  EXPECT_FALSE(mapped(data, kBytes / 8 * 8));
}

}  // namespace large_allocator_test
}  // namespace
}  // namespace tavrin
