#include "common/flat_text_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace tavrin {
namespace {
namespace flat_text_map_test {

template <class Map>
void expect_matches(const Map& map,
                    const std::map<std::string, int64_t>& ref,
                    const std::string& when) {
  ASSERT_EQ(map.size(), ref.size()) << when;
  std::map<std::string, int64_t> seen;
  for (const auto& [key, count] : map)
    EXPECT_TRUE(seen.emplace(key, count).second)
        << when << " twice: " << std::string_view(key);
  EXPECT_EQ(seen, ref) << when;
  for (const auto& [key, count] : ref) {
    auto it = map.find(key);
    ASSERT_NE(it, map.end()) << when << " " << key;
    EXPECT_EQ(it->second, count) << when;
  }
}

// Both ways of holding the keys: each its own std::string, or pooled.
template <class Map>
class FlatTextMapKinds : public ::testing::Test {};
using MapKinds =
    ::testing::Types<FlatTextMap<int64_t>, FlatTextMap<int64_t, PooledText>>;
TYPED_TEST_SUITE(FlatTextMapKinds, MapKinds);

// Random adds, finds and erases (by key and by iterator, first, middle and
// last entries) against a std::map, from a small key range, so that probe
// runs form, erasure shifts them and the index grows; copies stay as they
// were when taken. Pooled keys: the mostly-erasing second half gives most
// of the pool back, so its live keys are copied into a fresh pool on the
// way (and the copies must not point into the pool they were taken from).
TYPED_TEST(FlatTextMapKinds, MatchesAnOrderedReferenceUnderAddsAndErases) {
  using Map = TypeParam;
  std::mt19937_64 rng(5);
  Map map;
  std::map<std::string, int64_t> ref;
  std::vector<std::pair<Map, std::map<std::string, int64_t>>> copies;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t range = step < 10000 ? 3000 : 300;  // then mostly erases
    std::string key = (rng() % 7 == 0 ? std::string(30, 'k') : "\x0Bn") +
                      std::to_string(rng() % range);
    if (rng() % 50 == 0) key.clear();
    switch (rng() % 5) {
      case 0:
      case 1: {
        auto [it, added] = map.try_emplace(key, step);
        EXPECT_EQ(added, ref.emplace(key, step).second) << step;
        EXPECT_EQ(it->first, key);
        break;
      }
      case 2:
        EXPECT_EQ(map.erase(key), ref.erase(key)) << step;
        break;
      case 3:
        if (!map.empty()) {
          const size_t at = rng() % map.size();
          const std::string gone((map.begin() + at)->first);
          map.erase(map.begin() + at);
          ref.erase(gone);
        }
        break;
      default:
        map[key] += 1;
        ref[key] += 1;
        break;
    }
    EXPECT_EQ(map.contains(key), ref.count(key) == 1) << step;
    if (step % 4000 == 0) copies.emplace_back(map, ref);
  }
  expect_matches(map, ref, "live");
  for (const auto& [copy, then] : copies) expect_matches(copy, then, "copy");
  Map assigned;
  assigned = copies.back().first;
  expect_matches(assigned, copies.back().second, "assigned");
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find("\x0Bn1"), map.end());
  map["again"] = 1;
  expect_matches(map, {{"again", 1}}, "after clear");
}

TYPED_TEST(FlatTextMapKinds, AtAndInsertOrAssign) {
  TypeParam map;
  EXPECT_THROW((void)map.at("a"), std::out_of_range);
  EXPECT_TRUE(map.insert_or_assign("a", 1).second);
  EXPECT_FALSE(map.insert_or_assign("a", 2).second);
  EXPECT_EQ(map.at("a"), 2);
  EXPECT_EQ(map.count("a"), 1u);
  EXPECT_EQ(map.count("b"), 0u);
}

}  // namespace flat_text_map_test
}  // namespace
}  // namespace tavrin
