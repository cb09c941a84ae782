#include "graph/uuid_int_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace tavrin::graph {
namespace {
namespace uuid_int_map_test {

using Key = UuidIntMap::Key;

Key random_key(std::mt19937_64& rng) {
  Key key;
  for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
  return key;
}

// Keys past the growing first chunk and several whole ones, through many
// doublings of the index, against std::map: every key keeps its value
// (UINT64_MAX and 0 among them), and near misses (one byte changed, the
// all-zero key) stay absent.
TEST(UuidIntMap, MatchesAStdMapThroughGrowth) {
  std::mt19937_64 rng(7);
  UuidIntMap map;
  std::map<Key, uint64_t> reference;
  EXPECT_EQ(map.find(Key{}), std::nullopt);
  for (uint64_t i = 0; i < 5000; ++i) {
    const Key key = random_key(rng);
    const uint64_t value = i == 17 ? UINT64_MAX : i * 0x9e3779b97f4a7c15ULL;
    ASSERT_EQ(map.find(key), std::nullopt);
    map.insert(key, value);
    reference.emplace(key, value);
    ASSERT_EQ(map.find(key), value) << i;
  }
  EXPECT_EQ(map.size(), reference.size());
  for (const auto& [key, value] : reference) {
    EXPECT_EQ(map.find(key), value);
    Key near = key;
    near[15] ^= 1;
    if (!reference.contains(near)) EXPECT_EQ(map.find(near), std::nullopt);
  }
  EXPECT_EQ(map.find(Key{}), std::nullopt);
}

}  // namespace uuid_int_map_test
}  // namespace
}  // namespace tavrin::graph
