#include "vector/search/walk_scratch.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::vector {
namespace {
namespace walk_scratch_test {

// A slot set is empty again after reset, whether the walk before it
// touched a few words of a large index (cleared one by one) or most of them
// (cleared whole), and whatever n the previous walk had.
TEST(SlotSet, ResetForgetsEveryWalkBefore) {
  SlotSet visited;
  struct Walk {
    uint64_t n;
    std::vector<uint32_t> slots;
  };
  std::vector<uint32_t> many;
  for (uint32_t s = 0; s < 5000; s += 3) many.push_back(s);
  const std::vector<Walk> walks = {
      {100000, {0, 63, 64, 127, 99999, 4096}},  // few: word by word
      {100000, {1, 62, 65, 99998}},
      {5000, many},                              // many: the whole bitmap
      {100000, {0, 3, 99999}},
      {70, {69, 0, 64}},                         // a smaller index next
      {130, {129, 128, 69}},                     // then a larger one
  };
  for (const Walk& walk : walks) {
    visited.reset(walk.n);
    EXPECT_EQ(visited.size(), 0u);
    for (uint32_t slot : walk.slots) {
      EXPECT_FALSE(visited.contains(slot)) << walk.n << " " << slot;
      EXPECT_TRUE(visited.insert(slot)) << walk.n << " " << slot;
      EXPECT_TRUE(visited.contains(slot)) << walk.n << " " << slot;
    }
    for (uint32_t slot : walk.slots)
      EXPECT_FALSE(visited.insert(slot)) << walk.n << " " << slot;
    EXPECT_EQ(visited.size(), walk.slots.size());
  }
}

TEST(WalkScratchPool, ConcurrentLeasesGetDistinctStatesThatComeBack) {
  WalkScratchPool pool;
  WalkScratch* first;
  WalkScratch* second;
  {
    auto a = pool.lease();
    auto b = pool.lease();
    first = &*a;
    second = &*b;
    EXPECT_NE(first, second);
  }
  auto again = pool.lease();
  EXPECT_TRUE(&*again == first || &*again == second);
}

}  // namespace walk_scratch_test
}  // namespace
}  // namespace tavrin::vector
