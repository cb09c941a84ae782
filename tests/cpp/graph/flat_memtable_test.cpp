#include "graph/flat_memtable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

namespace tavrin::graph {
namespace {
namespace flat_memtable_test {

// Random pairs with many repeats and a few heavy keys, checked against an
// ordered map of sets after every batch: inserts report newness, point
// reads and full rows give the map's order, scans between batches merge the
// keys that arrived meanwhile, and clear() starts over.
TEST(FlatMemtable, MatchesAnOrderedMapOfSets) {
  std::mt19937_64 rng(7);
  FlatMemtable<VerbPair> table;
  std::map<uint64_t, std::set<VerbPair>> reference;
  for (int round = 0; round < 3; ++round) {
    for (int batch = 0; batch < 6; ++batch) {
      for (int i = 0; i < 3000; ++i) {
        const uint64_t key = rng() % 8 == 0 ? rng() % 4 : rng() % 900;
        const VerbPair value{rng() % 300, rng() % 3};
        EXPECT_EQ(table.insert(key, value),
                  reference[key].insert(value).second);
      }
      ASSERT_EQ(table.key_count(), reference.size());
      std::vector<uint64_t> keys;
      for (const auto& [key, values] : reference) keys.push_back(key);
      const auto sorted = table.sorted_keys();
      ASSERT_EQ(std::vector<uint64_t>(sorted.begin(), sorted.end()), keys);
      for (uint64_t key :
           {uint64_t{0}, uint64_t{3}, uint64_t{899}, uint64_t{5000}}) {
        std::vector<VerbPair> got{{1, 1}};
        const bool found = table.append_values(key, &got);
        auto it = reference.find(key);
        ASSERT_EQ(found, it != reference.end());
        std::vector<VerbPair> want{{1, 1}};
        if (found)
          want.insert(want.end(), it->second.begin(), it->second.end());
        EXPECT_EQ(got, want);
      }
    }
    FlatRows<VerbPair> rows;
    table.rows_into(&rows);
    ASSERT_EQ(rows.size(), reference.size());
    size_t i = 0;
    size_t values = 0;
    for (const auto& [key, set] : reference) {
      EXPECT_EQ(rows.keys[i], key);
      const auto row = rows.values_of(i++);
      EXPECT_EQ(std::vector<VerbPair>(row.begin(), row.end()),
                std::vector<VerbPair>(set.begin(), set.end()));
      values += set.size();
    }
    EXPECT_EQ(table.value_count(), values);
    table.clear();
    reference.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(table.sorted_keys().empty());
    EXPECT_FALSE(table.contains(0));
  }
}

}  // namespace flat_memtable_test
}  // namespace
}  // namespace tavrin::graph
