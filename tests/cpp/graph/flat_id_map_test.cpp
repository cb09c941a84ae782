#include "graph/flat_id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>

namespace tavrin::graph {
namespace {
namespace flat_id_map_test {

// Random keys, the slot-empty mark UINT64_MAX and 0 among them, checked
// against std::set through growth and after clear().
TEST(FlatIdSet, MatchesAStdSetWithEdgeKeys) {
  std::mt19937_64 rng(11);
  FlatIdSet set;
  for (int round = 0; round < 2; ++round) {
    std::set<uint64_t> reference;
    EXPECT_FALSE(set.contains(UINT64_MAX));
    for (int i = 0; i < 5000; ++i) {
      uint64_t key = rng() % 3000;
      if (i % 97 == 0) key = UINT64_MAX;
      if (i % 89 == 0) key = 0;
      EXPECT_EQ(set.insert(key), reference.insert(key).second) << key;
    }
    EXPECT_EQ(set.size(), reference.size());
    for (uint64_t key = 0; key < 3100; ++key)
      EXPECT_EQ(set.contains(key), reference.count(key) == 1) << key;
    EXPECT_TRUE(set.contains(UINT64_MAX));
    EXPECT_FALSE(set.contains(UINT64_MAX - 1));
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(0));
    EXPECT_FALSE(set.contains(UINT64_MAX));
  }
}

// erase_if drops exactly the entries it is asked to, after letting the
// caller read them, and the map answers as before for every other key
// (probe chains that ran through a dropped slot included).
TEST(FlatIdMap, EraseIfDropsTheChosenEntriesAndKeepsTheRest) {
  std::mt19937_64 rng(5);
  FlatIdMap<uint32_t> map;
  std::map<uint64_t, uint32_t> reference;
  for (int i = 0; i < 4000; ++i) {
    const uint64_t key = rng() % 100000;
    const uint32_t value = static_cast<uint32_t>(rng());
    *map.try_emplace(key, 0).first = value;
    reference[key] = value;
  }
  std::map<uint64_t, uint32_t> dropped;
  map.erase_if([&](uint64_t key, uint32_t value) {
    if (key % 3 != 0) return false;
    dropped[key] = value;
    return true;
  });
  size_t kept = 0;
  for (const auto& [key, value] : reference) {
    const uint32_t* at = map.find(key);
    if (key % 3 == 0) {
      EXPECT_EQ(at, nullptr) << key;
      EXPECT_EQ(dropped[key], value) << key;
    } else {
      ASSERT_NE(at, nullptr) << key;
      EXPECT_EQ(*at, value) << key;
      ++kept;
    }
  }
  EXPECT_EQ(map.size(), kept);
  EXPECT_EQ(dropped.size(), reference.size() - kept);
  EXPECT_TRUE(map.try_emplace(3, 1).second);
}

// A map drained in bulk is placed again in a smaller table: whatever share
// erase_if keeps (none, a few, most), the map answers for every key, takes
// new keys (growing again from an empty table) and visits each value once.
TEST(FlatIdMap, EraseIfThenGrowAgainAnswersForEveryKey) {
  for (const uint64_t keep_one_in : {uint64_t{0}, uint64_t{100}, uint64_t{1}}) {
    SCOPED_TRACE(keep_one_in);
    FlatIdMap<uint32_t> map;
    std::map<uint64_t, uint32_t> reference;
    for (uint64_t key = 0; key < 20000; ++key) {
      map.try_emplace(key * 7919, static_cast<uint32_t>(key));
      reference[key * 7919] = static_cast<uint32_t>(key);
    }
    map.erase_if([&](uint64_t key, uint32_t) {
      const bool keep = keep_one_in != 0 && (key / 7919) % keep_one_in == 0;
      if (!keep) reference.erase(key);
      return !keep;
    });
    EXPECT_EQ(map.size(), reference.size());
    for (uint64_t key = 0; key < 20000; ++key) {
      const uint32_t* at = map.find(key * 7919);
      EXPECT_EQ(at != nullptr, reference.count(key * 7919) == 1) << key;
    }
    for (uint64_t key = 20000; key < 25000; ++key) {
      EXPECT_TRUE(map.try_emplace(key * 7919, static_cast<uint32_t>(key)).second);
      reference[key * 7919] = static_cast<uint32_t>(key);
    }
    EXPECT_EQ(map.size(), reference.size());
    uint64_t visited = 0, sum = 0, expected_sum = 0;
    map.for_each_value([&](uint32_t& value) {
      ++visited;
      sum += value;
    });
    for (const auto& [key, value] : reference) {
      const uint32_t* at = map.find(key);
      ASSERT_NE(at, nullptr) << key;
      EXPECT_EQ(*at, value) << key;
      expected_sum += value;
    }
    EXPECT_EQ(visited, reference.size());
    EXPECT_EQ(sum, expected_sum);
  }
}

// Dense keys, keys past the dense limit (UINT64_MAX among them) and 0,
// checked against std::set; a small round after a large one must see none
// of the large round's keys once cleared.
TEST(WalkIdSet, MatchesAStdSetAcrossClears) {
  std::mt19937_64 rng(5);
  WalkIdSet set;
  struct Round {
    uint64_t dense_range;
    int inserts;
  } rounds[] = {{1 << 20, 20000}, {200, 300}, {1 << 12, 3000}};
  std::set<uint64_t> previous;
  for (const Round& round : rounds) {
    std::set<uint64_t> reference;
    for (int i = 0; i < round.inserts; ++i) {
      uint64_t key = rng() % round.dense_range;
      if (i % 53 == 0) key = WalkIdSet::kDenseLimit + rng() % 1000;
      if (i % 97 == 0) key = UINT64_MAX;
      if (i % 89 == 0) key = 0;
      if (i % 101 == 0) key = WalkIdSet::kDenseLimit - 1;
      EXPECT_EQ(set.insert(key), reference.insert(key).second) << key;
    }
    for (uint64_t key : reference) EXPECT_TRUE(set.contains(key)) << key;
    for (uint64_t key : previous)
      EXPECT_EQ(set.contains(key), reference.count(key) == 1) << key;
    for (uint64_t key = 0; key < 5000; ++key)
      EXPECT_EQ(set.contains(key), reference.count(key) == 1) << key;
    set.clear();
    for (uint64_t key : reference) EXPECT_FALSE(set.contains(key)) << key;
    previous = std::move(reference);
  }
}

}  // namespace flat_id_map_test
}  // namespace
}  // namespace tavrin::graph
