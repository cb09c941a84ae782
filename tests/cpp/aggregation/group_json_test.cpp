/*
 * Checks the JSON form of aggregate groups in both directions: which texts the reader refuses,
 * what the writer puts out, and which odd values the reader passes over. One helper parses a text
 * into a GroupMap and the other writes a map back as state text, so a test can compare a state
 * with its own second reading. A wrong overall shape comes back as an error result, while a bad
 * value inside a well-formed group is dropped or read as a default.
 */
#include "aggregation/group/group_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aggregation_test_util.h"
#include "test_util.h"

namespace tavrin::aggregation {
namespace {
namespace group_json_test {

using testing::Json;

// The parsed document dies when this returns, so the map handed back must own its keys and values
// and hold no pointer into the text.
Result<GroupMap> read(const char* text) {
  Json json(text);
  return groups_from_json(json.doc(), json.doc().root());
}

std::string state_of(const GroupMap& groups) {
  std::string out;
  append_groups_state_json(&out, groups);
  return out;
}

// One bad element refuses the whole text: the last case has a good group first and still fails. A
// missing member gives the same message as one of the wrong kind, and an element that is no
// object, such as 7, fails on its key.
TEST(GroupJson, ReaderRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "State must be a JSON array of groups"},
      {"5", "State must be a JSON array of groups"},
      {"[7]", "groupKey must be an object"},
      {R"([{"metrics": {}}])", "groupKey must be an object"},
      {R"([{"groupKey": [], "metrics": {}}])", "groupKey must be an object"},
      {R"([{"groupKey": {}}])", "metrics must be an object"},
      {R"([{"groupKey": {}, "metrics": {}}, {"groupKey": {}, "metrics": 1}])",
       "metrics must be an object"},
  };
  for (const auto& [text, message] : cases) {
    auto groups = read(text);
    ASSERT_FALSE(groups.is_ok()) << text;
    EXPECT_EQ(groups.error().message(), message) << text;
  }
  auto empty = read("[]");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(state_of(*empty), "[]");
}

TEST(GroupJson, WritesEveryFieldAndReadsItBack) {
  const double inf = std::numeric_limits<double>::infinity();
  AggregateGroup g;
  g.key = {{"day", GroupKeyValue::of_text("2024-03-05")},
           {"n", GroupKeyValue::of_number(7)}};
  g.materialized_entity_id = "e1";
  g.last_updated = 1700000000123;
  MetricState full;
  full.sum = 3;
  full.count = 2;
  full.min = 1;
  full.max = 2;
  full.m2 = 0.5;
  full.value_counts.add(1);
  full.value_counts.add(2);
  MetricState empty;  // nothing counted: min and max null
  // NaN and infinity have no JSON form, so sum and m2 must come out as null. min and max keep
  // their starting values and are null too, although count is 1.
  MetricState broken;
  broken.sum = std::nan("");
  broken.m2 = inf;
  broken.count = 1;
  broken.value_counts.add(std::nan(""));
  g.metrics = {{"a", full}, {"b", empty}, {"c", broken}};
  GroupMap groups;
  groups.try_emplace(group_key_text(g.key), g);

  const std::string text = state_of(groups);
  EXPECT_EQ(text,
            R"([{"groupKey":{"day":"2024-03-05","n":7.0},"lastUpdated":1700000000123,)"
            R"("materializedEntityId":"e1","metrics":{)"
            R"("a":{"count":2,"m2":0.5,"max":2.0,"min":1.0,"sum":3.0,"valueCounts":[[1.0,1],[2.0,1]]},)"
            R"("b":{"count":0,"m2":0.0,"max":null,"min":null,"sum":0.0,"valueCounts":[]},)"
            R"("c":{"count":1,"m2":null,"max":null,"min":null,"sum":null,"valueCounts":[[null,1]]}}}])");
  std::string change;
  append_group_change_json(&change, g);
  EXPECT_EQ(change.find("valueCounts"), std::string::npos);

  auto back = read(text.c_str());
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 1u);
  // The number 7 is 7.0 in the JSON but 7 in the key text, so the reader has to build the map key
  // from the parsed value, not from its JSON spelling.
  const AggregateGroup& r = back->at("day=2024-03-05|n=7");
  EXPECT_EQ(r.materialized_entity_id, "e1");
  EXPECT_EQ(r.last_updated, 1700000000123u);
  EXPECT_EQ(r.find_metric("a")->value_counts.size(), 2u);
  EXPECT_EQ(r.find_metric("a")->m2, 0.5);
  // null restores the infinite starting min. A 0 here would stay the minimum when only larger
  // values follow.
  EXPECT_TRUE(std::isinf(r.find_metric("b")->min));
  EXPECT_EQ(r.find_metric("c")->sum, 0);  // null reads as 0
  EXPECT_TRUE(r.find_metric("c")->value_counts.empty());  // null value skipped
  // Without numbers that are not finite, written again it is the same text.
  g.metrics.pop_back();
  GroupMap finite;
  finite.try_emplace(group_key_text(g.key), g);
  auto again = read(state_of(finite).c_str());
  ASSERT_OK(again);
  EXPECT_EQ(state_of(*again), state_of(finite));
}

TEST(GroupJson, LenientFieldReads) {
  auto groups = read(R"([
    {"groupKey": {"year": 2024, "flag": true, "none": null, "obj": {"b": 1, "a": 2.0}},
     "metrics": {"m": {"count": 3.0, "sum": "x", "valueCounts": [
        [2.5, 4294967297], [1], ["3", 1], [4, -1], [4, 1.5], [5, 2, 9], [5, 3], 7]},
                 "n": 5, "o": {"count": 3}},
     "materializedEntityId": 5, "lastUpdated": -5},
    {"groupKey": {"year": "2024", "flag": "true", "none": "null", "obj": "{\"a\":2,\"b\":1}"},
     "metrics": {"later": {"count": 1}}, "materializedEntityId": "m2", "lastUpdated": 9}])");
  ASSERT_OK(groups);
  // The second element has the same key text and replaces the first.
  ASSERT_EQ(groups->size(), 1u);
  const auto& [text, g] = *groups->begin();
  // Parts are sorted by name, and true, null and the object become text, the object with sorted
  // members and 2.0 as 2. So two differently typed keys meet in one text.
  EXPECT_EQ(text, R"(flag=true|none=null|obj={"a":2,"b":1}|year=2024)");
  EXPECT_TRUE(g.find_metric("later"));
  EXPECT_EQ(g.materialized_entity_id, "m2");

  auto first = read(R"([{"groupKey": {"year": 2024}, "metrics": {"m": {"count": 3.0,
     "valueCounts": [[2.5, 4294967297], [1], ["3", 1], [4, -1], [4, 1.5], [5, 2, 9], [5, 3], 7]},
     "n": 5, "o": {"count": 3}}, "materializedEntityId": 5, "lastUpdated": -5}])");
  ASSERT_OK(first);
  const AggregateGroup& f = first->at("year=2024");
  EXPECT_TRUE(f.key[0].second.is_number);
  const MetricState& m = *f.find_metric("m");
  // A count written as 3.0 is not taken as an integer and reads as 0; the plain 3 of metric o is
  // kept.
  EXPECT_EQ(m.count, 0u);
  std::vector<std::pair<double, uint32_t>> counts;
  m.value_counts.for_each([&](double v, uint32_t n) { counts.emplace_back(v, n); });
  // 4294967297 is 2^32 + 1 and wraps to 1 as a 32-bit count. Both pairs for 4 are skipped, one
  // count being negative and one fractional, and [5, 2, 9] is skipped for its third member, so 5
  // has 3 and not 5.
  EXPECT_EQ(counts, (std::vector<std::pair<double, uint32_t>>{{2.5, 1}, {5, 3}}));
  EXPECT_EQ(f.find_metric("n")->count, 0u);
  EXPECT_EQ(f.find_metric("o")->count, 3u);
  EXPECT_FALSE(f.materialized_entity_id);
  EXPECT_EQ(f.last_updated, 0u);
}

}  // namespace group_json_test
}  // namespace
}  // namespace tavrin::aggregation
