/*
 * Drives the flat hash map and the flat set through long seeded runs of random operations,
 * repeating each step on the matching standard container. Return values and sizes are compared as
 * the run goes, so a divergence shows near the step that caused it. The contents are compared once
 * more at the end.
 */
#include "column_store/flat_u64_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace tavrin::column_store {
namespace {
namespace flat_u64_map_test {

// Random inserts, overwrites and erases (erase shifts later entries back)
// against std::map, with keys that collide often and the largest key.
TEST(FlatU64Map, AgreesWithAnOrderedMap) {
  std::mt19937_64 rng(5);
  FlatU64Map<uint64_t> map;
  std::map<uint64_t, uint64_t> want;
  for (int step = 0; step < 20000; ++step) {
    // About a third of the keys are UINT64_MAX or UINT64_MAX - 1; the rest fall below 300, so
    // overwrites and successful erases are frequent.
    const uint64_t key = rng() % 3 == 0 ? UINT64_MAX - rng() % 2 : rng() % 300;
    switch (rng() % 3) {
      case 0:
        // The result says whether the key was new, so want is asked before it is updated.
        EXPECT_EQ(map.insert_or_assign(key, step), !want.count(key));
        want[key] = step;
        break;
      case 1:
        EXPECT_EQ(map.erase(key), want.erase(key) == 1);
        break;
      default: {
        const uint64_t* got = map.find(key);
        ASSERT_EQ(got != nullptr, want.count(key) == 1) << key;
        if (got) EXPECT_EQ(*got, want[key]);
      }
    }
    ASSERT_EQ(map.size(), want.size());
  }
  std::map<uint64_t, uint64_t> seen;
  map.for_each([&](uint64_t k, uint64_t v) { seen[k] = v; });
  EXPECT_EQ(seen, want);
}

TEST(FlatU64Set, AgreesWithAnOrderedSet) {
  std::mt19937_64 rng(6);
  FlatU64Set set;
  set.reserve(10);  // grows past what was reserved
  std::set<uint64_t> want;
  for (int step = 0; step < 5000; ++step) {
    const uint64_t key = rng() % 5 == 0 ? UINT64_MAX : rng() % 2000;
    EXPECT_EQ(set.insert(key), want.insert(key).second);
    ASSERT_EQ(set.size(), want.size());
  }
  // About one key in eight below 2000 was never drawn, so misses are checked too.
  for (uint64_t k = 0; k < 2000; ++k) EXPECT_EQ(set.contains(k), want.count(k) == 1);
  EXPECT_TRUE(set.contains(UINT64_MAX));
}

}  // namespace flat_u64_map_test
}  // namespace
}  // namespace tavrin::column_store
