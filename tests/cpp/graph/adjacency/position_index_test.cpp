#include "graph/adjacency/position_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>

namespace tavrin::graph {
namespace {
namespace position_index_test {

// Entities first met far past the array's reach (so they go to the map)
// and then again once the array has grown past them must keep the position
// they were given; absent entities stay absent wherever they would live,
// and a renumbering reaches every entity.
TEST(PositionIndex, PositionsHoldAsTheArrayGrowsPastMappedEntities) {
  struct Case {
    const char* name;
    uint64_t far_stride;  // entities met before the array reaches them
    uint64_t dense;       // then entities 0..dense - 1, in random order
  };
  const Case cases[] = {
      {"array grows past every far entity", 7919, 200000},
      {"array grows past some far entities", 50021, 100000},
      {"far entities beyond any growth", uint64_t{1} << 36, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionIndex index;
    std::map<uint64_t, uint32_t> model;
    auto add = [&](uint64_t entity) {
      const auto next = static_cast<uint32_t>(model.size());
      const auto [at, added] = index.find_or_add(entity, next);
      const auto [it, inserted] = model.try_emplace(entity, next);
      ASSERT_EQ(added, inserted) << entity;
      ASSERT_EQ(at, it->second) << entity;
    };
    for (uint64_t i = 1; i <= 100; ++i) add(i * c.far_stride);
    std::vector<uint64_t> dense(c.dense);
    for (uint64_t i = 0; i < c.dense; ++i) dense[i] = i;
    std::shuffle(dense.begin(), dense.end(), std::mt19937_64(3));
    for (uint64_t e : dense) add(e);
    for (uint64_t i = 1; i <= 100; ++i) add(i * c.far_stride);  // met again
    for (const auto& [entity, position] : model)
      ASSERT_EQ(index.find(entity), position) << entity;
    for (uint64_t e : {c.dense + 1, c.far_stride + 1, uint64_t{1} << 50})
      if (!model.contains(e)) EXPECT_EQ(index.find(e), std::nullopt) << e;
    // The last entity moves down to position 5: 5.. shift up by one.
    const auto last = static_cast<uint32_t>(model.size() - 1);
    index.move_down(last, 5);
    for (auto& [entity, position] : model)
      position = position == last ? 5 : position >= 5 ? position + 1 : position;
    for (const auto& [entity, position] : model)
      ASSERT_EQ(index.find(entity), position) << entity;
  }
}

}  // namespace position_index_test
}  // namespace
}  // namespace tavrin::graph
