// The uuid_to_int store's delta table against a plain ordered map, and the
// history it keeps for as-of reads.
#include "id_mapping/uuid_to_int/uuid_to_int_delta_table.h"

#include <map>
#include <random>

#include "shadow_store_test_util.h"

namespace tavrin::id_mapping {
namespace {

using namespace ::tavrin::id_mapping::testing;

TEST(UuidDeltaTable, AgreesWithAnOrderedMapThroughGrowthAndReserve) {
  UuidDeltaTable table;
  std::map<UuidBytes, DeltaValue> model;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // A reserve moves what is there; one below the size changes nothing.
    if (i == 50000) table.reserve(150000);
    if (i == 60000) table.reserve(10);
    // Half the writes hit keys written before: overwrites and tombstones.
    const UuidBytes key = uuid(rng() % 100000);
    const DeltaValue v =
        rng() % 4 == 0 ? DeltaValue::tombstone() : DeltaValue::of(rng());
    table.apply(key, 0, v);
    model[key] = v;
  }
  EXPECT_EQ(table.size(), model.size());
  for (const auto& [key, v] : model) {
    ASSERT_EQ(table.current(key), v);
    ASSERT_EQ(table.as_of(key, 0), v);
  }
  for (uint64_t n = 100000; n < 100100; ++n)
    EXPECT_EQ(table.current(uuid(n)).state, DeltaState::kNone);
  size_t visited = 0;
  table.for_each([&](const UuidBytes& key, DeltaValue v) {
    ++visited;
    EXPECT_EQ(model.at(key), v);
  });
  EXPECT_EQ(visited, model.size());
}

TEST(UuidDeltaTable, AsOfTakesTheGreatestTagAtOrBelow) {
  UuidDeltaTable table;
  const UuidBytes key = uuid(1);
  EXPECT_EQ(table.as_of(key, 5).state, DeltaState::kNone);
  table.apply(put_record(1, 1, 30, 9));  // only tagged history so far
  EXPECT_EQ(table.as_of(key, 8).state, DeltaState::kNone);
  EXPECT_EQ(table.as_of(key, 9), DeltaValue::of(30));
  table.apply(put_record(2, 1, 10, 0));
  table.apply(tombstone_record(3, 1, 4));
  table.apply(put_record(4, 1, 20, 4));  // a later record at the same tag
  EXPECT_EQ(table.current(key), DeltaValue::of(20));
  EXPECT_EQ(table.as_of(key, 0), DeltaValue::of(10));
  EXPECT_EQ(table.as_of(key, 3), DeltaValue::of(10));
  EXPECT_EQ(table.as_of(key, 4), DeltaValue::of(20));
  EXPECT_EQ(table.as_of(key, 8), DeltaValue::of(20));
  EXPECT_EQ(table.as_of(key, UINT64_MAX), DeltaValue::of(30));
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace tavrin::id_mapping
