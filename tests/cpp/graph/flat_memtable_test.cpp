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

// Full rows of memtables whose keys and values spread over a few bits or
// all 64 (UINT64_MAX and 0 among them), in arrival orders that are not the
// sorted one: every row in key order, each row's values ascending.
template <class V>
void check_rows(const char* name, int bits, uint64_t seed,
                V (*make)(uint64_t, uint64_t)) {
  SCOPED_TRACE(name);
  std::mt19937_64 rng(seed);
  const uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  FlatMemtable<V> table;
  std::map<uint64_t, std::set<V>> reference;
  for (int i = 0; i < 20000; ++i) {
    uint64_t key = rng() & mask;
    if (i % 7 == 0) key = rng() % 5 == 0 ? mask : 0;  // heavy edge keys
    const V value = make(rng() & mask, rng() & mask);
    EXPECT_EQ(table.insert(key, value), reference[key].insert(value).second);
  }
  FlatRows<V> rows;
  rows.keys.push_back(42);  // replaced, not appended to
  table.rows_into(&rows);
  ASSERT_EQ(rows.size(), reference.size());
  ASSERT_EQ(rows.ends.size(), reference.size());
  size_t i = 0;
  for (const auto& [key, set] : reference) {
    ASSERT_EQ(rows.keys[i], key) << i;
    const auto row = rows.values_of(i++);
    ASSERT_EQ(std::vector<V>(row.begin(), row.end()),
              std::vector<V>(set.begin(), set.end()))
        << key;
  }
}

TEST(FlatMemtable, RowsAreInKeyAndValueOrderWhateverTheWidths) {
  auto id = +[](uint64_t a, uint64_t) { return a; };
  auto pair = +[](uint64_t a, uint64_t b) { return VerbPair{a, b}; };
  check_rows<uint64_t>("ids, 9 bits", 9, 1, id);
  check_rows<uint64_t>("ids, 23 bits", 23, 2, id);
  check_rows<uint64_t>("ids, 64 bits", 64, 3, id);
  check_rows<VerbPair>("pairs, 4 bits", 4, 4, pair);
  check_rows<VerbPair>("pairs, 23 bits", 23, 5, pair);
  check_rows<VerbPair>("pairs, 64 bits", 64, 6, pair);
  FlatMemtable<uint64_t> empty;
  FlatRows<uint64_t> rows;
  rows.keys.push_back(1);
  rows.ends.push_back(0);
  empty.rows_into(&rows);
  EXPECT_EQ(rows.size(), 0u);
  EXPECT_TRUE(rows.ends.empty());
}

}  // namespace flat_memtable_test
}  // namespace
}  // namespace tavrin::graph
