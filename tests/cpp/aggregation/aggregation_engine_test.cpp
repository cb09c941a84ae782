/*
 * Drives the engine through its life cycle: defining, updating, rebuilding and removing
 * aggregates, along with the counters and the source generation kept beside them. Updates go
 * through the test driver, while the other calls go straight to the engine. Two rules recur: a
 * refused call leaves the engine as it was, and a delete that finds no group is counted as a miss
 * instead of failing. Timestamps in the expected texts come from the driver's controlled clock,
 * which makes whole results comparable.
 */
#include "aggregation/engine/aggregation_engine.h"

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "test_util.h"

namespace tavrin::aggregation {
namespace {
namespace aggregation_engine_test {

using testing::EngineDriver;

// Shared by several tests: n counts entities and total sums their amount, so each group carries
// one metric without a field and one with.
constexpr const char* kByCategory =
    R"({"name":"sales","groupBy":["category"],
        "metrics":{"n":{"op":"count"},"total":{"op":"sum","field":"amount"}}})";

TEST(AggregationEngine, DefineRefusalsChangeNothing) {
  EngineDriver d;
  auto& e = d.engine();
  Status bad_json = e.define_aggregate("{");
  EXPECT_TRUE(bad_json.message().starts_with(
      "Invalid definition: Invalid definition JSON: "))
      << bad_json.message();
  EXPECT_EQ(e.define_aggregate(R"({"groupBy":[],"metrics":{}})").message(),
            "Invalid definition: Definition requires 'name'");
  // A condition in source.where is checked at definition time, and the message names the exact
  // path and the kind of value found.
  EXPECT_EQ(
      e.define_aggregate(
           R"({"name":"w","groupBy":[],"metrics":{},"source":{"where":{"a":{"in":1}}}})")
          .message(),
      "Aggregate 'w' cannot be defined: source.where['a'].in must be an array "
      "of values (got a number)");
  // Asked after three refusals, so a definition stored before its checks were finished would show
  // up here.
  EXPECT_EQ(e.stats(),
            R"({"definitionCount":0,"definitions":[],"groupKeyMisses":{},"totalGroups":0})");
  // An empty name is accepted; what is refused is a definition without one.
  ASSERT_OK(e.define_aggregate(R"({"name":"","groupBy":[],"metrics":{}})"));
  EXPECT_EQ(e.stats(),
            R"({"definitionCount":1,"definitions":[""],"groupKeyMisses":{},"totalGroups":0})");
}

// Groups and miss counts hang on the aggregate's name, not on its definition. They survive a new
// definition under the same name and go away when the aggregate is removed.
TEST(AggregationEngine, RedefinitionKeepsGroupsAndMisses) {
  EngineDriver d;
  auto& e = d.engine();
  ASSERT_OK(e.define_aggregate(kByCategory));
  ASSERT_OK(d.update("sales", R"({"category":"a","amount":5})", "add"));
  // No group exists for category b, so this delete succeeds, changes no group and adds one miss.
  ASSERT_OK(d.update("sales", R"({"category":"b"})", "delete"));
  EXPECT_EQ(e.group_key_misses("sales"), 1u);
  // The new definition has an entirely different metric, yet the group built under the old one
  // stays.
  ASSERT_OK(e.define_aggregate(
      R"({"name":"sales","groupBy":["category"],"metrics":{"m":{"op":"max","field":"amount"}}})"));
  EXPECT_EQ(e.groups("sales")->size(), 1u);
  EXPECT_EQ(e.group_key_misses("sales"), 1u);
  e.remove_aggregate("sales");
  // Removing an unknown name is allowed and does nothing.
  e.remove_aggregate("never");
  // After removal the lookups differ in how they say "unknown": the miss count is 0, groups() is a
  // null pointer, and definition() returns an error.
  EXPECT_EQ(e.group_key_misses("sales"), 0u);
  EXPECT_EQ(e.groups("sales"), nullptr);
  auto gone = e.definition("sales");
  ASSERT_FALSE(gone.is_ok());
  EXPECT_EQ(gone.error().message(), "Aggregate 'sales' not defined");
}

TEST(AggregationEngine, SourceGeneration) {
  EngineDriver d;
  auto& e = d.engine();
  // No generation has been set yet, which is distinct from generation 0 set next.
  EXPECT_FALSE(e.watermark());
  const uint64_t zero[] = {0};
  ASSERT_OK(e.set_source_generation(false, zero));
  EXPECT_EQ(e.watermark(), 0u);
  // The number comes as 64-bit words with the lowest first, so {0, 1} means 2^64, one more than
  // fits.
  const uint64_t two_words[] = {0, 1};
  EXPECT_EQ(e.set_source_generation(false, two_words).message(),
            "setSourceGeneration: generation exceeds u64 range");
  // The flag carries the sign, so this is -1.
  const uint64_t one[] = {1};
  EXPECT_EQ(e.set_source_generation(true, one).message(),
            "setSourceGeneration: generation must be non-negative");
  // Both refusals left the earlier 0 in place.
  EXPECT_EQ(e.watermark(), 0u);
  const uint64_t big[] = {UINT64_MAX};
  ASSERT_OK(e.set_source_generation(false, big));
  // A generation may go backwards, here from the largest value to 1; it is replaced, not kept as a
  // maximum.
  ASSERT_OK(e.set_source_generation(false, one));
  EXPECT_EQ(e.watermark(), 1u);
}

TEST(AggregationEngine, IncrementalUpdateResults) {
  EngineDriver d;
  auto& e = d.engine();
  // The driver's wall clock starts at 1700000000000 ms, so after this shift lastUpdated reads
  // 1700000000123 throughout the test.
  d.clock().shift_wall(std::chrono::milliseconds(123));
  auto undefined = d.update("sales", "{}", "add");
  ASSERT_FALSE(undefined.is_ok());
  ASSERT_OK(e.define_aggregate(kByCategory));
  // Calls the engine directly to show that an undefined name is reported as such even with an
  // empty projection and a null last argument.
  auto undefined_name = e.incremental_update("nope", EntityProjection{}, "add", nullptr);
  ASSERT_FALSE(undefined_name.is_ok());
  EXPECT_EQ(undefined_name.error().message(), "Aggregate 'nope' not defined");

  auto first = d.update("sales", R"({"category":"a","amount":5})", "add");
  ASSERT_OK(first);
  // An update returns the groups it touched. A count adds 1 to its sum per entity and has no value
  // of its own, which leaves its min and max null.
  EXPECT_EQ(*first,
            R"([{"groupKey":{"category":"a"},"lastUpdated":1700000000123,)"
            R"("materializedEntityId":null,"metrics":{)"
            R"("n":{"count":1,"m2":0.0,"max":null,"min":null,"sum":1.0},)"
            R"("total":{"count":1,"m2":0.0,"max":5.0,"min":5.0,"sum":5.0}}}])");
  // The delete takes the group down to zero entities. It is still reported once in its emptied
  // form, with min and max back to null.
  auto gone = d.update("sales", R"({"category":"a","amount":5})", "delete");
  ASSERT_OK(gone);
  EXPECT_EQ(*gone,
            R"([{"groupKey":{"category":"a"},"lastUpdated":1700000000123,)"
            R"("materializedEntityId":null,"metrics":{)"
            R"("n":{"count":0,"m2":0.0,"max":null,"min":null,"sum":0.0},)"
            R"("total":{"count":0,"m2":0.0,"max":null,"min":null,"sum":0.0}}}])");
  // The emptied group was dropped, so the same delete now finds nothing and counts as a miss.
  EXPECT_EQ(*d.update("sales", R"({"category":"a","amount":5})", "delete"), "[]");
  EXPECT_EQ(e.group_key_misses("sales"), 1u);
  // This add and the "upsert" after it succeed but list no group: an empty array, not an error.
  EXPECT_EQ(*d.update("sales", R"({"service":"tavrin:aggregation"})", "add"), "[]");
  EXPECT_EQ(*d.update("sales", R"({"category":"a"})", "upsert"), "[]");

  // The same key twice under "add" is listed twice.
  ASSERT_OK(e.define_aggregate(
      R"({"name":"t","groupBy":[{"field":"x","unnest":true},"x"],"metrics":{"n":{"op":"count"}}})"));
  // Both groupBy entries write the key x. Unnesting gives two keys, with x = 1 and x = 2, but the
  // plain entry then sets x to the whole array as text, so the two become equal. The one group is
  // added to twice, and both listings show its final count of 2.
  auto twice = d.update("t", R"({"x":[1,2]})", "add");
  ASSERT_OK(twice);
  const std::string one =
      R"({"groupKey":{"x":"[1,2]"},"lastUpdated":1700000000123,)"
      R"("materializedEntityId":null,"metrics":{"n":{"count":2,"m2":0.0,"max":null,"min":null,"sum":2.0}}})";
  EXPECT_EQ(*twice, "[" + one + "," + one + "]");
}

TEST(AggregationEngine, StatsAfterRebuildAndMisses) {
  EngineDriver d;
  auto& e = d.engine();
  // The first entity unnests into (1, a) and (1, b), the second into (2, a), which makes the three
  // groups expected in totalGroups.
  auto built = e.rebuild_aggregate(
      R"({"name":"r","groupBy":["k",{"field":"t","unnest":true}],"metrics":{"n":{"op":"count"}}})",
      R"([{"k":1,"t":["a","b"]},{"k":2,"t":"a"}])");
  ASSERT_OK(built);
  // Unnests into two keys without a group, so a single delete adds two misses.
  ASSERT_OK(d.update("r", R"({"k":3,"t":["x","y"]})", "delete"));
  ASSERT_OK(e.define_aggregate(R"({"name":"q","groupBy":[],"metrics":{}})"));
  const std::string stats = e.stats();
  // Only the start and the end are compared, which leaves the order of the two definition names
  // open. Aggregate q has no misses and is not listed among them.
  EXPECT_TRUE(stats.starts_with(R"({"definitionCount":2,"definitions":[)"));
  EXPECT_TRUE(stats.ends_with(R"(],"groupKeyMisses":{"r":2},"totalGroups":3})"))
      << stats;
}

TEST(AggregationEngine, RebuildRefusalsAndReplacement) {
  EngineDriver d;
  auto& e = d.engine();
  ASSERT_OK(e.define_aggregate(kByCategory));
  ASSERT_OK(d.update("sales", R"({"category":"a","amount":1})", "add"));
  // A null message means that just the beginning is compared, below in the loop. Columns count
  // from 1: the text "x" after two blanks is reported at column 3.
  const struct {
    const char* definition;
    const char* entities;
    const char* message;
  } refusals[] = {
      {R"({"groupBy":[],"metrics":{}})", "[]",
       "Invalid definition: Definition requires 'name'"},
      {kByCategory, R"({"a":1})",
       "Invalid entities JSON: invalid type: map, expected a sequence at line 1 column 1"},
      {kByCategory, R"(  "x")",
       "Invalid entities JSON: invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {R"({"name":"sales","groupBy":[],"metrics":{},"source":{"where":{"a":{"matches":"x"}}}})",
       "[]", nullptr},
  };
  for (const auto& r : refusals) {
    auto result = e.rebuild_aggregate(r.definition, r.entities);
    ASSERT_FALSE(result.is_ok()) << r.definition;
    if (r.message)
      EXPECT_EQ(result.error().message(), r.message);
    else
      EXPECT_TRUE(result.error().message().starts_with(
          "Aggregate 'sales' cannot be rebuilt: source.where['a'].matches is in"));
  }
  auto not_json = e.rebuild_aggregate(kByCategory, "[1,");
  ASSERT_FALSE(not_json.is_ok());
  EXPECT_TRUE(not_json.error().message().starts_with("Invalid entities JSON: "));
  EXPECT_EQ(e.groups("sales")->size(), 1u);  // nothing changed

  // An empty list of entities is a valid rebuild: it replaces the old group by none, and groups()
  // then gives an empty container, not a null pointer.
  auto empty = e.rebuild_aggregate(kByCategory, "[]");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "[]");
  EXPECT_TRUE(e.groups("sales")->empty());
  // A rebuild also defines the aggregate if the name is new. With no groupBy fields, the single
  // entity falls into one group with an empty key.
  auto fresh = e.rebuild_aggregate(
      R"({"name":"new","groupBy":[],"metrics":{"n":{"op":"count"}}})", "[{}]");
  ASSERT_OK(fresh);
  EXPECT_TRUE(e.definition("new").is_ok());
  // Unlike the results of incremental updates above, the rebuilt metric also lists its
  // valueCounts.
  EXPECT_EQ(*fresh,
            R"([{"groupKey":{},"lastUpdated":1700000000000,"materializedEntityId":null,)"
            R"("metrics":{"n":{"count":1,"m2":0.0,"max":null,"min":null,"sum":1.0,"valueCounts":[]}}}])");
}

}  // namespace aggregation_engine_test
}  // namespace
}  // namespace tavrin::aggregation
