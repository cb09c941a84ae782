/*
 * Checks how adding, updating and deleting entities changes the groups and metric states of an
 * aggregation. A test parses a definition, sends JSON entities through a fixture that projects
 * them and applies the change, then compares the group map and the reported outcome: touched keys,
 * removed groups and misses. The definition and the groups live on between calls in one test, so
 * the order of calls matters and a definition has to be set before the first change.
 */
#include "aggregation/group/accumulate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "aggregation/group/group_json.h"
#include "aggregation_test_util.h"
#include "test_util.h"

namespace tavrin::aggregation {
namespace {
namespace accumulate_test {

using testing::Json;

class Accumulate : public ::testing::Test {
 protected:
  // Replaces the definition but leaves groups_ alone, which lets a test run a new definition over
  // groups made under an older one.
  void define(const char* json) {
    auto def = parse_definition(json);
    ASSERT_OK(def);
    def_ = std::move(*def);
  }

  ChangeOutcome change(const char* entity, const char* op,
                       const char* previous = nullptr, uint64_t now = 1000) {
    Json e(entity);
    EntityProjection p, q;
    project_entity(e.view(), def_, &p);
    // Declared outside the if so that the parsed previous document is still alive when
    // apply_change reads its projection q.
    std::optional<Json> prev;
    if (previous) {
      prev.emplace(previous);
      project_entity(prev->view(), def_, &q);
    }
    ChangeOutcome out;
    // A null previous projection means that the earlier entity is unknown, which differs from an
    // empty one.
    apply_change(def_, groups_, p, change_op_of(op), previous ? &q : nullptr,
                 now, &out);
    return out;
  }

  // The result refers into groups_, so look it up again after a change that may remove the group.
  const MetricState& metric(const char* key, const char* name) {
    const MetricState* m = groups_.at(key).find_metric(name);
    EXPECT_NE(m, nullptr) << key << " " << name;
    return *m;
  }

  AggregateDefinition def_;
  GroupMap groups_;
};

// The eight values have mean 5 and squared deviations 9+1+1+1+0+0+4+16 = 32. Deleting 9 leaves sum
// 31 and mean 31/7, and m2 drops by (9-5)*(9-31/7), about 18.286, to 13.714.
TEST_F(Accumulate, VarianceFollowsWelfordBothWays) {
  define(R"({"name":"v","groupBy":[],"metrics":{"v":{"op":"variance","field":"x"}}})");
  for (int x : {2, 4, 4, 4, 5, 5, 7, 9})
    change(("{\"x\":" + std::to_string(x) + "}").c_str(), "add");
  const MetricState& m = metric("", "v");
  EXPECT_EQ(m.count, 8u);
  EXPECT_EQ(m.sum, 40);
  EXPECT_NEAR(m.m2, 32, 1e-12);
  change(R"({"x": 9})", "delete");
  EXPECT_EQ(metric("", "v").count, 7u);
  EXPECT_EQ(metric("", "v").sum, 31);
  EXPECT_NEAR(metric("", "v").m2, 13.714285714285714, 1e-9);
  // The largest value was deleted, so max has to fall back to the next one still present.
  EXPECT_EQ(metric("", "v").max, 7);
}

TEST_F(Accumulate, CountCountsMembersOtherOpsCountValues) {
  define(R"({"name":"c","groupBy":["g"],"metrics":{
      "n":{"op":"count"},"s":{"op":"sum","field":"x"},"lo":{"op":"min","field":"x"}}})");
  // Of these five entities only the first has a usable x. A missing field, a leading space, a
  // decimal comma and an array all add to the member count but not to sum or min.
  change(R"({"g": 1, "x": "12.5"})", "add");
  change(R"({"g": 1})", "add");
  change(R"({"g": 1, "x": " 12.5"})", "add");
  change(R"({"g": 1, "x": "1,5"})", "add");
  change(R"({"g": 1, "x": [3]})", "add");
  EXPECT_EQ(metric("g=1", "n").count, 5u);
  EXPECT_EQ(metric("g=1", "n").sum, 5);
  EXPECT_EQ(metric("g=1", "s").count, 1u);
  EXPECT_EQ(metric("g=1", "s").sum, 12.5);
  EXPECT_EQ(metric("g=1", "lo").min, 12.5);
  // The text "Infinity" does read as a number, so it becomes a second distinct value beside 12.5.
  change(R"({"g": 1, "x": "Infinity"})", "add");
  EXPECT_TRUE(std::isinf(metric("g=1", "s").sum));
  // The count metric keeps no values; the others keep value counts.
  EXPECT_TRUE(metric("g=1", "n").value_counts.empty());
  EXPECT_EQ(metric("g=1", "lo").value_counts.size(), 2u);
}

TEST_F(Accumulate, RemovingTheOnlyValueResetsTheState) {
  define(R"({"name":"r","groupBy":[],"metrics":{
      "n":{"op":"count"},"v":{"op":"stddev","field":"x"}}})");
  change(R"({"x": 3})", "add");
  // This member has no x, so v ignores it, but it keeps the group alive once the only x is deleted
  // and the reset state can be examined.
  change(R"({"y": 1})", "add");
  change(R"({"x": 3})", "delete");
  const MetricState& v = metric("", "v");
  EXPECT_EQ(v.count, 0u);
  EXPECT_EQ(v.sum, 0);
  EXPECT_EQ(v.m2, 0);
  // An empty state has min at plus infinity and max at minus infinity, so the next value replaces
  // both.
  EXPECT_TRUE(std::isinf(v.min) && v.min > 0);
  EXPECT_TRUE(std::isinf(v.max) && v.max < 0);
  EXPECT_EQ(metric("", "n").count, 1u);
  // A count at 0 stays at 0 with sum 0; the group then goes.
  auto out = change(R"({"y": 1})", "delete");
  EXPECT_TRUE(groups_.empty());
  ASSERT_EQ(out.removed.size(), 1u);
  // The removed group is handed back in its final state, with the count already taken down.
  EXPECT_EQ(out.removed[0].find_metric("n")->count, 0u);
}

TEST_F(Accumulate, ServiceEntitiesNeverCount) {
  define(R"({"name":"s","groupBy":[],"metrics":{"n":{"op":"count"}}})");
  for (const char* op : {"add", "update", "delete"}) {
    EXPECT_TRUE(change(R"({"service": "tavrin:aggregation"})", op).touched.empty());
    EXPECT_TRUE(
        change(R"({"metadata": {"__aggregate": false}})", op).touched.empty());
  }
  EXPECT_TRUE(groups_.empty());
  // The trailing space makes this a different service name, so the entity counts: the comparison
  // is exact.
  change(R"({"service": "tavrin:aggregation "})", "add");
  EXPECT_EQ(metric("", "n").count, 1u);
  // An op text other than the three changes nothing.
  EXPECT_TRUE(change(R"({})", "ADD").touched.empty());
  EXPECT_EQ(metric("", "n").count, 1u);
}

TEST_F(Accumulate, DeleteOfMissingGroupsCountsMisses) {
  define(R"({"name":"m","groupBy":[{"field":"t","unnest":true}],
             "metrics":{"n":{"op":"count"}}})");
  // Only t=a exists when the delete arrives. Keys b and c are the two misses and are not listed as
  // touched, while a loses its only member and is removed.
  change(R"({"t": ["a"]})", "add");
  auto out = change(R"({"t": ["a", "b", "c"]})", "delete");
  EXPECT_EQ(out.misses, 2u);
  EXPECT_EQ(out.touched, (std::vector<std::string>{"t=a"}));
  EXPECT_EQ(out.removed.size(), 1u);
}

TEST_F(Accumulate, UpdateMovesBetweenGroups) {
  define(R"({"name":"u","groupBy":["g"],"metrics":{"n":{"op":"count"}}})");
  change(R"({"g": "A"})", "add", nullptr, 10);
  // Set by hand so that the test can follow the id into the removed group.
  groups_.at("g=A").materialized_entity_id = "ent-A";
  auto out = change(R"({"g": "B"})", "update", R"({"g": "A"})", 20);
  EXPECT_EQ(out.touched, (std::vector<std::string>{"g=A", "g=B"}));
  ASSERT_EQ(out.removed.size(), 1u);
  EXPECT_EQ(out.removed[0].materialized_entity_id, "ent-A");
  EXPECT_FALSE(groups_.contains("g=A"));
  EXPECT_EQ(groups_.at("g=B").last_updated, 20u);

  // Same group, only member: taken out and made afresh.
  groups_.at("g=B").materialized_entity_id = "ent-B";
  out = change(R"({"g": "B"})", "update", R"({"g": "B"})", 30);
  EXPECT_EQ(out.touched, (std::vector<std::string>{"g=B"}));
  ASSERT_EQ(out.removed.size(), 1u);
  EXPECT_EQ(out.removed[0].materialized_entity_id, "ent-B");
  // The group made afresh does not inherit the id; the old one survives only in out.removed.
  EXPECT_FALSE(groups_.at("g=B").materialized_entity_id);
  EXPECT_EQ(groups_.at("g=B").find_metric("n")->count, 1u);

  // Without a previous entity: an add that lists each key once.
  define(R"({"name":"u","groupBy":[{"field":"t","unnest":true},{"field":"s","unnest":true}],
             "metrics":{"n":{"op":"count"}}})");
  // define() keeps the groups, so those of the earlier definition are dropped here.
  groups_.clear();
  out = change(R"({"t": ["x"], "s": [1, 2]})", "update");
  // One t and two s values give two keys. Within a key the fields are sorted by name, so s
  // precedes t although groupBy lists t first.
  EXPECT_EQ(out.touched, (std::vector<std::string>{"s=1|t=x", "s=2|t=x"}));
}

// Field t is listed both unnested and plain. The two elements still give two rows, but both carry
// the same key, so one entity raises the count to 2.
TEST_F(Accumulate, SameKeyTwiceIsAddedTwice) {
  define(R"({"name":"d","groupBy":[{"field":"t","unnest":true},"t"],
             "metrics":{"n":{"op":"count"}}})");
  auto out = change(R"({"t": ["x", "y"]})", "add");
  ASSERT_EQ(out.touched.size(), 2u);
  EXPECT_EQ(out.touched[0], out.touched[1]);
  EXPECT_EQ(groups_.at(out.touched[0]).find_metric("n")->count, 2u);
}

TEST_F(Accumulate, GroupsOfAnOlderDefinition) {
  define(R"({"name":"o","groupBy":[],"metrics":{"old":{"op":"count"}}})");
  change(R"({"x": 1})", "add");
  define(R"({"name":"o","groupBy":[],"metrics":{"new":{"op":"sum","field":"x"}}})");
  // The new metric starts at this entity: the earlier x of 1 is not made up for, hence a sum of 2
  // rather than 3.
  change(R"({"x": 2})", "add");
  EXPECT_EQ(metric("", "new").sum, 2);   // counts from now on
  EXPECT_EQ(metric("", "old").count, 1u);  // neither added to nor taken from
  change(R"({"x": 2})", "delete");
  // The old state still counts in the emptiness test: the group stays.
  ASSERT_TRUE(groups_.contains(""));
  EXPECT_EQ(metric("", "old").count, 1u);
}

// Membership in a group does not depend on a metric taking a value. With s at count 0 the group
// counts as empty, so deleting the same entity removes it.
TEST_F(Accumulate, AnAddThatCountsNothingStillMakesTheGroup) {
  define(R"({"name":"z","groupBy":[],"metrics":{"s":{"op":"sum","field":"x"}}})");
  auto out = change(R"({"y": 1})", "add");
  EXPECT_EQ(out.touched, (std::vector<std::string>{""}));
  EXPECT_EQ(metric("", "s").count, 0u);
  out = change(R"({"y": 1})", "delete");
  EXPECT_TRUE(groups_.empty());
  EXPECT_EQ(out.removed.size(), 1u);
}

}  // namespace accumulate_test
}  // namespace
}  // namespace tavrin::aggregation
