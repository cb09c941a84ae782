// The uuid_to_int store's delta table against a plain ordered map, and the
// history it keeps for as-of reads.
#include "id_mapping/uuid_to_int/uuid_to_int_delta_table.h"

#include <map>
#include <random>
#include <vector>

#include "shadow_store_test_util.h"

namespace tavrin::id_mapping {
namespace {
namespace uuid_to_int_delta_table_test {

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

// A replay handed over as one list (ranges of the table on the pool, and
// the records whose probe leaves their range after them) leaves the state
// that applying each record in turn leaves: long lists with keys written
// again and again (in ranges small enough that many probes leave theirs),
// over a table that holds keys already, a list with a tagged record (one
// by one), and a short one.
TEST(UuidDeltaTable, ReplayedListLeavesTheStateOfOneByOneApplies) {
  struct Case {
    const char* name;
    size_t records;
    uint64_t keys;       // records draw from this many keys
    size_t present;      // keys applied before the list
    bool tagged;         // one record of the list has tag 5
    size_t range_slots;  // small: many records leave their range
  };
  const Case cases[] = {
      {"long list, keys rewritten", 150000, 140000, 0, false,
       UuidDeltaTable::kReplayRangeSlots},
      {"long list, small ranges", 150000, 140000, 0, false, 16},
      {"long list over present keys", 120000, 60000, 40000, false, 64},
      {"long list with a tagged record", 80000, 30000, 0, true, 64},
      {"short list", 1000, 300, 100, false, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(23);
    UuidDeltaTable bulk, single;
    for (size_t i = 0; i < c.present; ++i) {
      const UuidBytes key = uuid(rng() % c.keys);
      bulk.apply(key, 0, DeltaValue::of(i));
      single.apply(key, 0, DeltaValue::of(i));
    }
    std::vector<DeltaRecord> records(c.records);
    for (size_t i = 0; i < c.records; ++i) {
      DeltaRecord& r = records[i];
      r.sequence = i + 1;
      r.key = uuid(rng() % c.keys);
      r.kind = rng() % 4 == 0 ? DeltaKind::kTombstone : DeltaKind::kPut;
      r.value = r.kind == DeltaKind::kPut ? rng() : 0;
    }
    if (c.tagged) records[c.records / 2].generation_tag = 5;
    bulk.apply_replayed(records, c.range_slots);
    for (const DeltaRecord& r : records) single.apply(r);

    ASSERT_EQ(bulk.size(), single.size());
    size_t visited = 0;
    single.for_each([&](const UuidBytes& key, DeltaValue v) {
      ++visited;
      ASSERT_EQ(bulk.current(key), v);
      for (uint64_t g : {uint64_t{0}, uint64_t{4}, uint64_t{5}})
        ASSERT_EQ(bulk.as_of(key, g), single.as_of(key, g));
    });
    EXPECT_EQ(visited, single.size());
    EXPECT_EQ(bulk.current(uuid(c.keys + 1)).state, DeltaState::kNone);
  }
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

// Writes at tag 0 and at other tags mixed, in every order: the current
// value is the last write, and as_of(g) the last write at the greatest tag
// at or below g, as a full history per key says (a tag-0 history that a
// later tagged write moves aside included).
TEST(UuidDeltaTable, AsOfAgreesWithAFullHistoryModel) {
  UuidDeltaTable table;
  std::map<UuidBytes, DeltaValue> current;
  std::map<UuidBytes, std::map<uint64_t, DeltaValue>> history;
  std::mt19937_64 rng(11);
  const uint64_t tags[] = {0, 0, 0, 1, 3, 7};
  for (int i = 0; i < 20000; ++i) {
    const UuidBytes key = uuid(rng() % 5000);  // a few writes per key
    const uint64_t tag = tags[rng() % 6];
    const DeltaValue v =
        rng() % 4 == 0 ? DeltaValue::tombstone() : DeltaValue::of(rng() % 1000);
    table.apply(key, tag, v);
    current[key] = v;
    history[key][tag] = v;
  }
  for (const auto& [key, tagged] : history) {
    ASSERT_EQ(table.current(key), current.at(key));
    for (uint64_t g : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3},
                       uint64_t{6}, uint64_t{7}, UINT64_MAX}) {
      auto it = tagged.upper_bound(g);
      const DeltaValue expected =
          it == tagged.begin() ? DeltaValue{} : std::prev(it)->second;
      ASSERT_EQ(table.as_of(key, g), expected) << "generation " << g;
    }
  }
}

}  // namespace uuid_to_int_delta_table_test
}  // namespace
}  // namespace tavrin::id_mapping
