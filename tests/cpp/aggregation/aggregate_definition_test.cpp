/*
 * Checks how the JSON text of an aggregation definition is parsed: which inputs are refused and
 * with what message, and what the parsed definition holds when accepted. Refusals run from a table
 * of texts and expected messages, while the accepted cases look at group-by items, metrics, source
 * constraints and key fields. One test carries the parsed source on into SourceWhere::compile to
 * show that sources without a usable constraint match everything.
 */
#include "aggregation/definition/aggregate_definition.h"

#include <gtest/gtest.h>

#include "aggregation/filter/source_filter.h"
#include "test_util.h"

namespace tavrin::aggregation {
namespace {
namespace aggregate_definition_test {

// The message is compared whole, so a change of wording in the parser has to be made here too.
struct RefusalCase {
  const char* json;
  const char* message;
};

TEST(AggregateDefinition, EveryRefusalHasItsMessage) {
  // Window seconds must be written as an unsigned integer: 3600.0 and 1e3 are refused though
  // whole, and 18446744073709551616 is 2^64, one past the largest 64-bit value. An item with a
  // field but neither a window nor a true unnest falls through to the window check and gets its
  // message. A definition that is not an object, such as 5, fails as one without a name.
  const RefusalCase cases[] = {
      {"5", "Definition requires 'name'"},
      {R"({"groupBy":[],"metrics":{}})", "Definition requires 'name'"},
      {R"({"name":7,"groupBy":[],"metrics":{}})", "Definition requires 'name'"},
      {R"({"name":"a","metrics":{}})", "groupBy must be an array"},
      {R"({"name":"a","groupBy":{},"metrics":{}})", "groupBy must be an array"},
      {R"({"name":"a","groupBy":[{"window":"day"}],"metrics":{}})",
       "groupBy object requires 'field'"},
      {R"({"name":"a","groupBy":[{"field":1}],"metrics":{}})",
       "groupBy object requires 'field'"},
      {R"({"name":"a","groupBy":[{"field":"t","window":"Day"}],"metrics":{}})",
       "Unknown time window granularity: Day"},
      {R"({"name":"a","groupBy":[{"field":"t","window":{"seconds":3600.0}}],"metrics":{}})",
       "Time window must be a string or {seconds: number}"},
      {R"({"name":"a","groupBy":[{"field":"t","window":{"seconds":-1}}],"metrics":{}})",
       "Time window must be a string or {seconds: number}"},
      {R"({"name":"a","groupBy":[{"field":"t","window":{"seconds":1e3}}],"metrics":{}})",
       "Time window must be a string or {seconds: number}"},
      {R"({"name":"a","groupBy":[{"field":"t","window":{"seconds":18446744073709551616}}],"metrics":{}})",
       "Time window must be a string or {seconds: number}"},
      {R"({"name":"a","groupBy":[{"field":"t"}],"metrics":{}})",
       "Time window must be a string or {seconds: number}"},
      {R"({"name":"a","groupBy":[{"field":"t","unnest":false}],"metrics":{}})",
       "Time window must be a string or {seconds: number}"},
      {R"({"name":"a","groupBy":[3],"metrics":{}})",
       "groupBy items must be strings or {field, window|unnest} objects"},
      {R"({"name":"a","groupBy":[]})", "metrics must be an object"},
      {R"({"name":"a","groupBy":[],"metrics":[]})", "metrics must be an object"},
      {R"({"name":"a","groupBy":[],"metrics":{"m":5}})", "Metric 'm' requires 'op'"},
      {R"({"name":"a","groupBy":[],"metrics":{"m":{"op":3}}})",
       "Metric 'm' requires 'op'"},
      {R"({"name":"a","groupBy":[],"metrics":{"m":{"op":"Sum","field":"x"}}})",
       "Unknown aggregation op: Sum"},
      {R"({"name":"a","groupBy":[],"metrics":{"m":{"op":"sum"}}})",
       "Metric 'm' with op 'sum' requires a 'field' property"},
      {R"({"name":"a","groupBy":[],"metrics":{"m":{"op":"percentile","field":"x"}}})",
       "Metric 'm' with op 'percentile' requires a numeric 'p' (0..1) property"},
      {R"({"name":"a","groupBy":[],"metrics":{"m":{"op":"percentile","field":"x","p":"0.5"}}})",
       "Metric 'm' with op 'percentile' requires a numeric 'p' (0..1) property"},
      // With two bad metrics, the one whose name sorts first is reported.
      {R"({"name":"a","groupBy":[],"metrics":{"zz":{"op":"sum"},"b":{"op":"max"}}})",
       "Metric 'b' with op 'max' requires a 'field' property"},
      // The group-by step runs before the metrics step.
      {R"({"name":"a","groupBy":[3],"metrics":5})",
       "groupBy items must be strings or {field, window|unnest} objects"},
  };
  for (const RefusalCase& c : cases) {
    auto def = parse_definition(c.json);
    // Fatal, because an accepted definition has no error to read below; it ends the whole loop. A
    // wrong message is only recorded, and the remaining cases still run.
    ASSERT_FALSE(def.is_ok()) << c.json;
    EXPECT_EQ(def.error().message(), c.message) << c.json;
  }
}

TEST(AggregateDefinition, TextThatIsNotJsonNamesTheReadersMessage) {
  // The text stops after the colon, so the JSON reader itself fails before any check of the
  // definition's parts.
  auto def = parse_definition("{\"name\":");
  ASSERT_FALSE(def.is_ok());
  EXPECT_TRUE(def.error().message().starts_with("Invalid definition JSON: "))
      << def.error().message();
  // The reader's position is kept in the message; only the line is pinned, not the column.
  EXPECT_NE(def.error().message().find(" at line 1 column"), std::string::npos);
}

TEST(AggregateDefinition, ReadsEveryPart) {
  auto def = parse_definition(R"({
    "name": "", "extra": 1,
    "groupBy": ["category", {"field": "t", "window": "week"},
                {"field": "t", "window": {"seconds": 900}},
                {"field": "tags", "unnest": true, "window": "nonsense"}],
    "metrics": {"total": {"op": "sum", "field": "amount", "p": 0.9},
                "n": {"op": "count", "field": "ignored"},
                "p90": {"op": "percentile", "field": "amount", "p": 2}},
    "source": {"type": ["a", 1, "b"], "service": "shop",
               "where": {"b": 1, "a": {"gt": 2}}}})");
  ASSERT_OK(def);
  // An empty name is accepted; the refusals concern a name that is missing or not a string.
  EXPECT_EQ(def->name, "");
  ASSERT_EQ(def->group_by.size(), 4u);
  EXPECT_EQ(def->group_by[0].kind, GroupByItem::Kind::kField);
  EXPECT_EQ(def->group_by[1].kind, GroupByItem::Kind::kWindowed);
  EXPECT_EQ(def->group_by[1].window.kind, WindowKind::kWeek);
  EXPECT_EQ(def->group_by[2].window.kind, WindowKind::kSeconds);
  EXPECT_EQ(def->group_by[2].window.seconds, 900u);
  // A true unnest decides the item's kind, and the unknown window "nonsense" beside it is not
  // refused.
  EXPECT_EQ(def->group_by[3].kind, GroupByItem::Kind::kUnnest);
  // Metrics in ascending byte order of name; "p" kept for any op.
  ASSERT_EQ(def->metrics.size(), 3u);
  EXPECT_EQ(def->metrics[0].name, "n");
  // A count needs no field, but one that is given is kept.
  EXPECT_EQ(def->metrics[0].field, "ignored");
  EXPECT_EQ(def->metrics[1].name, "p90");
  // The value is stored as given: 2 is not refused here, though the message for a missing p
  // mentions 0..1.
  EXPECT_EQ(def->metrics[1].p, 2.0);
  EXPECT_EQ(def->metrics[2].name, "total");
  EXPECT_EQ(def->metrics[2].op, AggregateOp::kSum);
  EXPECT_EQ(def->metrics[2].p, 0.9);
  ASSERT_TRUE(def->source.types);
  // The number 1 in the type list is dropped and the strings keep their order.
  EXPECT_EQ(*def->source.types, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(def->source.service, "shop");
  // The where clause is kept as JSON text with its keys sorted, so "a" comes before "b" although
  // the input has them the other way round.
  EXPECT_EQ(def->source.where_json, R"({"a":{"gt":2},"b":1})");
  // The key fields: "category" and "t" (the later window item), "tags".
  ASSERT_EQ(def->key_fields.size(), 3u);
  EXPECT_EQ(def->key_fields[0].path, "category");
  EXPECT_EQ(def->key_fields[1].path, "t");
  // Items 1 and 2 both use "t". The path appears once among the key fields, and its index points
  // to the later item, the 900-second window.
  EXPECT_EQ(def->key_fields[1].item, 2u);
  EXPECT_EQ(def->key_fields[2].path, "tags");
}

// Source parts of the wrong type are ignored rather than refused, unlike the same mistakes in
// groupBy or metrics. Empty lists and empty objects likewise set no constraint.
TEST(AggregateDefinition, SourcesThatConstrainNothing) {
  const char* sources[] = {
      R"({"type": []})", R"({"where": {}})", R"({"where": "x"})",
      R"("x")",          R"({"where": [1]})", R"({"type": 5, "service": 1})"};
  for (const char* source : sources) {
    auto def = parse_definition(
        std::string(R"({"name":"a","groupBy":[],"metrics":{},"source":)") +
        source + "}");
    ASSERT_OK(def);
    EXPECT_FALSE(def->source.where_json) << source;
    EXPECT_FALSE(def->source.service) << source;
    auto where = SourceWhere::compile(def->source);
    ASSERT_OK(where);
    // With nothing to constrain, the compiled filter is a single match-all root, so every listed
    // source behaves the same.
    EXPECT_EQ(where->root().kind, SourceWhere::NodeKind::kMatchAll) << source;
  }
}

// Zero is a valid unsigned integer, so it passes the check that refuses -1 and is stored
// unchanged.
TEST(AggregateDefinition, ZeroSecondWindowIsAccepted) {
  auto def = parse_definition(
      R"({"name":"a","groupBy":[{"field":"t","window":{"seconds":0}}],"metrics":{}})");
  ASSERT_OK(def);
  EXPECT_EQ(def->group_by[0].window.seconds, 0u);
}

}  // namespace aggregate_definition_test
}  // namespace
}  // namespace tavrin::aggregation
