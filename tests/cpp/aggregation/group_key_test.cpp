/*
 * Pins how an entity is turned into group keys, and how text is read as a metric number. A
 * group-by list is parsed into a definition, the entity is projected through it, and the
 * projection then yields one key for each combination of unnested values, or none. The key text
 * identifies a group, while the key JSON keeps numbers apart from text. Most cases are table rows
 * that go through the two helpers, one for all key texts and one for the first key as JSON.
 */
#include "aggregation/group_key/group_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aggregation/engine/aggregation_engine.h"
#include "aggregation/group_key/entity_projection.h"
#include "aggregation_test_util.h"
#include "test_util.h"

namespace tavrin::aggregation {
namespace {
namespace group_key_test {

using testing::Json;

TEST(GroupKeyText, NumberAndTextForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The number 2024 and the text "2024" give the same key text, so they land in one group. Numbers
  // are written without an exponent, whatever their size, and negative zero keeps its sign.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already rounded to
  // the even neighbour before it is formatted.
  const struct {
    GroupKeyValue value;
    const char* text;
  } cases[] = {
      {GroupKeyValue::of_number(2024), "2024"},
      {GroupKeyValue::of_text("2024"), "2024"},
      {GroupKeyValue::of_number(0.5), "0.5"},
      {GroupKeyValue::of_number(1e21), "1000000000000000000000"},
      {GroupKeyValue::of_number(1e-7), "0.0000001"},
      {GroupKeyValue::of_number(-0.0), "-0"},
      {GroupKeyValue::of_number(-2.5), "-2.5"},
      {GroupKeyValue::of_number(std::nan("")), "NaN"},
      {GroupKeyValue::of_number(inf), "inf"},
      {GroupKeyValue::of_number(-inf), "-inf"},
      {GroupKeyValue::of_number(9007199254740993.0), "9007199254740992"},
      {GroupKeyValue::of_text("a|b=c"), "a|b=c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(group_key_text({{"f", c.value}}), std::string("f=") + c.text);

  // Setting b before a still gives a=x|b=y: the key stays sorted by name, so its text does not
  // depend on the order of the calls. Setting b again replaces its value and adds no second part.
  GroupKey key;
  set_key_value(&key, "b", GroupKeyValue::of_text("y"));
  set_key_value(&key, "a", GroupKeyValue::of_text("x"));
  EXPECT_EQ(group_key_text(key), "a=x|b=y");
  set_key_value(&key, "b", GroupKeyValue::of_number(3));
  EXPECT_EQ(group_key_text(key), "a=x|b=3");
  EXPECT_EQ(group_key_text({}), "");

  std::string json;
  append_group_key_json(&json, {{"a", GroupKeyValue::of_number(5)},
                                {"b", GroupKeyValue::of_number(inf)},
                                {"c", GroupKeyValue::of_text("t\"")}});
  EXPECT_EQ(json, R"({"a":5.0,"b":null,"c":"t\""})");
}

// The group key texts of an entity for a group-by list.
std::vector<std::string> keys_of(const char* group_by, const char* entity) {
  // ASSERT macros need a function that returns void, so a helper with a result has to use EXPECT
  // here.
  auto def = group_key_definition(group_by);
  EXPECT_TRUE(def.is_ok()) << group_by;
  Json e(entity);
  EntityProjection p;
  project_entity(e.view(), *def, &p);
  std::vector<std::string> texts;
  for (size_t k = 0; k < group_key_count(p); ++k) {
    std::string text;
    // The last argument would receive the key itself; only the text is wanted here, so it is null.
    group_key_at(p, *def, k, &text, nullptr);
    texts.push_back(text);
  }
  return texts;
}

std::string first_key(const char* group_by, const char* entity) {
  auto def = group_key_definition(group_by);
  EXPECT_TRUE(def.is_ok()) << group_by;
  Json e(entity);
  EntityProjection p;
  project_entity(e.view(), *def, &p);
  // Unlike the key texts, this form shows whether a value stayed a number or became text.
  return first_group_key_json(*def, p);
}

using Texts = std::vector<std::string>;

TEST(GroupKeys, FieldWindowAndUnnestItems) {
  const char* day = R"([{"field": "createdAt", "window": "day"}])";
  // 1709622489123 is 2024-03-05T07:08:09.123 in UTC. A window takes only numbers: the same moment
  // as ISO text gives __null__, and -5 gives 1970-01-01, not the last day of 1969. Unnesting drops
  // repeats by text, so 1, 1.0 and "1" make one key. An empty, null or absent list gives no key at
  // all, so the entity joins no group, whereas a plain field that is absent gives __null__. With
  // two unnested lists the later one varies fastest.
  const struct {
    const char* group_by;
    const char* entity;
    Texts keys;
  } cases[] = {
      {R"(["category"])", R"({"metadata": {"category": "books"}})",
       {"category=books"}},
      {R"(["category"])", R"({"metadata": {}})", {"category=__null__"}},
      {R"(["category"])", R"({"metadata": {"category": null}})",
       {"category=__null__"}},
      {R"(["n"])", R"({"n": true})", {"n=true"}},
      {R"(["n"])", R"({"n": 5.0})", {"n=5"}},
      {R"(["n"])", R"({"n": {"b": [1.0, 2.5], "a": "x"}})",
       {R"(n={"a":"x","b":[1,2.5]})"}},
      {day, R"({"metadata": {"createdAt": 1709622489123}})",
       {"createdAt=2024-03-05"}},
      {day, R"({"metadata": {"createdAt": "2024-03-05T07:08:09.123Z"}})",
       {"createdAt=__null__"}},
      {day, R"({"metadata": {"createdAt": -5}})", {"createdAt=1970-01-01"}},
      {day, R"({"metadata": {"createdAt": 1.7096224891239e12}})",
       {"createdAt=2024-03-05"}},
      // Top-level createdAt is a system field: only system.createdAt reads it.
      {day, R"({"createdAt": 1709622489123})", {"createdAt=__null__"}},
      {R"([{"field": "system.createdAt", "window": "hour"}])",
       R"({"createdAt": 1709622489123})", {"system.createdAt=2024-03-05T07"}},
      {R"([{"field": "tags", "unnest": true}])", R"({"tags": ["a", "b", "a"]})",
       {"tags=a", "tags=b"}},
      {R"([{"field": "tags", "unnest": true}])", R"({"tags": [1, 1.0, "1"]})",
       {"tags=1"}},
      {R"([{"field": "tags", "unnest": true}])",
       R"({"tags": [true, null, [2], {"k": 0.5}, 2.5]})",
       {"tags=true", "tags=null", "tags=[2]", R"(tags={"k":0.5})", "tags=2.5"}},
      {R"([{"field": "tags", "unnest": true}])", R"({"tags": "solo"})",
       {"tags=solo"}},
      {R"(["a", {"field": "tags", "unnest": true}])", R"({"tags": []})", {}},
      {R"(["a", {"field": "tags", "unnest": true}])", R"({"tags": null})", {}},
      {R"(["a", {"field": "tags", "unnest": true}])", R"({"a": 1})", {}},
      {R"(["a", {"field": "t", "unnest": true}])", R"({"a": 1, "t": ["x", "y"]})",
       {"a=1|t=x", "a=1|t=y"}},
      {R"([{"field": "s", "unnest": true}, {"field": "t", "unnest": true}])",
       R"({"s": [1, 2], "t": ["x", "y"]})",
       {"s=1|t=x", "s=1|t=y", "s=2|t=x", "s=2|t=y"}},
      // A later item of the same path replaces the earlier value.
      {R"([{"field": "t", "unnest": true}, "t"])", R"({"t": ["x", "y"]})",
       {R"(t=["x","y"])", R"(t=["x","y"])"}},
      {R"([])", R"({"a": 1})", {""}},
  };
  // An empty group-by list still gives one key, the empty text, so all entities share a group. In
  // the row that names t twice, the two unnested keys become equal after the replacement and both
  // remain: repeats are dropped among list members, not among finished keys.
  for (const auto& c : cases)
    EXPECT_EQ(keys_of(c.group_by, c.entity), c.keys)
        << c.group_by << " on " << c.entity;
}

// Numbers stay JSON numbers (5 becomes 5.0), while true and objects turn into strings. An entity
// without any key gives {}, which differs from a key whose value is the __null__ text. Members
// come out sorted by name, even for the group-by list b, a.
TEST(GroupKeys, FirstKeyAsJson) {
  EXPECT_EQ(first_key(R"(["category"])", R"({"metadata": {"category": "x"}})"),
            R"({"category":"x"})");
  EXPECT_EQ(first_key(R"(["category"])", R"({})"), R"({"category":"__null__"})");
  EXPECT_EQ(first_key(R"(["n"])", R"({"n": 5})"), R"({"n":5.0})");
  EXPECT_EQ(first_key(R"(["n"])", R"({"n": true})"), R"({"n":"true"})");
  EXPECT_EQ(first_key(R"(["n"])", R"({"n": {"a": 1}})"), R"({"n":"{\"a\":1}"})");
  EXPECT_EQ(first_key(R"([{"field": "tags", "unnest": true}])",
                      R"({"tags": ["a", "b", "a"]})"),
            R"({"tags":"a"})");
  EXPECT_EQ(first_key(R"(["z", {"field": "tags", "unnest": true}])",
                      R"({"tags": []})"),
            "{}");
  EXPECT_EQ(first_key(R"(["b", "a"])", R"({"a": 1, "b": "x"})"),
            R"({"a":1.0,"b":"x"})");
}

TEST(GroupKeys, GroupByMessages) {
  auto bad_json = group_key_definition("[");
  ASSERT_FALSE(bad_json.is_ok());
  // Only the prefix is compared, so the detail that follows it may change freely.
  EXPECT_TRUE(bad_json.error().message().starts_with("Invalid groupBy JSON: "));
  auto not_array = group_key_definition("{}");
  ASSERT_FALSE(not_array.is_ok());
  EXPECT_EQ(not_array.error().message(), "groupBy must be an array");
  // Window names are case-sensitive: day is accepted in the tests above, Day is refused.
  auto bad_item = group_key_definition(R"([{"field": "t", "window": "Day"}])");
  ASSERT_FALSE(bad_item.is_ok());
  EXPECT_EQ(bad_item.error().message(), "Unknown time window granularity: Day");
}

TEST(MetricNumbers, TextGrammar) {
  // An empty optional marks text that must be refused. The whole text has to be a number, so a
  // space at either end, a decimal comma or a dangling exponent refuses it. Values out of range
  // are accepted: 1e400 becomes infinity and 1e-400 becomes 0. Infinity is read in any of the
  // shown spellings and letter cases, but not when cut short.
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"12.5", 12.5},       {"-3", -3},          {"+4e2", 400},
      {".5", 0.5},          {"5.", 5},           {"1E-2", 0.01},
      {"Infinity", INFINITY}, {"-inf", -INFINITY}, {"INFINITY", INFINITY},
      {"1e400", INFINITY},  {"-1e400", -INFINITY}, {"1e-400", 0},
      {" 12.5", {}},        {"12,5", {}},        {"12.5 ", {}},
      {"", {}},             {".", {}},           {"+", {}},
      {"1e", {}},           {"e5", {}},          {"0x10", {}},
      {"nan(1)", {}},       {"infinit", {}},     {"--1", {}},
  };
  for (const auto& c : cases) {
    auto v = parse_metric_number(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) EXPECT_EQ(*v, *c.value) << c.text;
  }
  // NaN is unequal to itself, so it cannot be a row of the table above.
  auto nan = parse_metric_number("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace group_key_test
}  // namespace
}  // namespace tavrin::aggregation
