/*
 * Tests the source filter in two stages: compiling a where text, which refuses bad clauses with an
 * exact message, and matching entities against the compiled result. The matching tables fix the
 * meaning of each operator for scalars, arrays, nulls and absent fields, then the separate checks
 * on type and service. The last table covers the path lookup by itself, as it decides whether a
 * name is read from the metadata or from the top level of the entity. Expected messages are
 * compared word for word, so rewording one means changing its row here.
 */
#include "aggregation/filter/source_filter.h"

#include <gtest/gtest.h>

#include "aggregation/filter/entity_field.h"
#include "aggregation/view/canonical_json.h"
#include "aggregation_test_util.h"
#include "test_util.h"

namespace tavrin::aggregation {
namespace {
namespace source_filter_test {

using testing::Json;

// Types and service stay unset, so only the where clauses decide; the entities in the operator
// table need no type to pass.
Result<SourceWhere> compile_where(std::string_view where_json) {
  AggregateSource source;
  source.where_json = std::string(where_json);
  return SourceWhere::compile(source);
}

TEST(SourceFilterCompile, RefusalsNameTheClause) {
  // The operators in the loop below are known but cannot be served, so they get this explanation
  // and not the "not a recognised operator" message that like gets.
  const std::string long_tail =
      " is in tavrin's filter vocabulary but is not servable from the metadata "
      "index, so find() refuses it too";
  // Messages name the clause by its path and repeat the operator as it was spelled, so in and
  // oneOf are reported under their own names. Filters nested in not or anyOf are checked too: the
  // good first member of anyOf does not save the text after it. An empty operator object is
  // refused because it would admit everything unnoticed. between has one message for both a wrong
  // length and a value that is no array.
  struct Case {
    const char* where;
    std::string message;
  } cases[] = {
      {R"({"status": {}})",
       "source.where['status'] is an empty operator object — it would "
       "constrain nothing; use a value, or an operator such as { oneOf: "
       "[...] }"},
      {R"({"not": 5})",
       "source.where must be an object (got a number); it takes the same "
       "shape as find()'s where"},
      {R"({"anyOf": [{"a": 1}, "x"]})",
       "source.where must be an object (got a string); it takes the same "
       "shape as find()'s where"},
      {R"({"allOf": {"a": 1}})",
       "source.where.allOf must be an array of filters (got an object)"},
      {R"({"anyOf": null})",
       "source.where.anyOf must be an array of filters (got null)"},
      {R"({"a": {"in": "x"}})",
       "source.where['a'].in must be an array of values (got a string)"},
      {R"({"a": {"oneOf": true}})",
       "source.where['a'].oneOf must be an array of values (got a boolean)"},
      {R"({"a": {"noneOf": 1}})",
       "source.where['a'].noneOf must be an array of values (got a number)"},
      {R"({"a": {"hasAll": {}}})",
       "source.where['a'].hasAll must be an array of values (got an object)"},
      {R"({"a": {"between": [1]}})",
       "source.where['a'].between must be a two-element [min, max] array"},
      {R"({"a": {"between": 3}})",
       "source.where['a'].between must be a two-element [min, max] array"},
      {R"({"a": {"like": "x"}})",
       "source.where['a'].like is not a recognised operator. source.where "
       "takes the same operators as find(): eq/equals/is, ne/notEquals/isNot, "
       "in/oneOf, noneOf, gt/gte/lt/lte (and their long spellings), between, "
       "contains, excludes, hasAll, exists, missing — plus the allOf/anyOf/not "
       "combinators."},
      // Members are compiled in ascending byte order: "b" fails first.
      {R"({"c": {"like": 1}, "b": {}})",
       "source.where['b'] is an empty operator object — it would constrain "
       "nothing; use a value, or an operator such as { oneOf: [...] }"},
  };
  for (const Case& c : cases) {
    auto where = compile_where(c.where);
    ASSERT_FALSE(where.is_ok()) << c.where;
    EXPECT_EQ(where.error().message(), c.message) << c.where;
  }
  for (const char* op : {"startsWith", "endsWith", "matches", "length"}) {
    // For startsWith this builds {"a": {"startsWith": "x"}}.
    auto where = compile_where(std::string(R"({"a": {")") + op + R"(": "x"}})");
    ASSERT_FALSE(where.is_ok());
    const std::string& m = where.error().message();
    // The message is checked in three pieces: its start, a middle part that names the operator
    // again, and its end. The wording between them is left open.
    EXPECT_TRUE(m.starts_with(std::string("source.where['a'].") + op + long_tail))
        << m;
    EXPECT_NE(m.find(std::string("which erases exactly what ") + op + " reads"),
              std::string::npos)
        << m;
    EXPECT_TRUE(m.ends_with("or compute it in the host.")) << m;
  }
}

// Whether each entity passes the where filter.
struct EvalCase {
  // The filter and the entity are both JSON texts.
  const char* where;
  const char* entity;
  bool admitted;
};

// An array field passes equality when one member equals the operand, so the operand [1, 2] needs a
// field [[1, 2]]. Between scalars 5 equals 5.0, but inside a nested array 2 and 2.0 differ. An
// absent field passes the negative operators ne, noneOf and excludes, and also hasAll with an
// empty list, yet it does not equal null. A null field counts as existing. Of the empty lists,
// allOf, noneOf and hasAll admit the entity, while anyOf and in refuse it.
TEST(SourceFilterEvaluate, OperatorTable) {
  // Range operators compare number with number or string with string: "4" is not greater than 3,
  // and booleans have no order. On an array one fitting member is enough, so [9, 4] lies in
  // between [1, 5] thanks to 4. Both ends of between belong to the range, and bounds of mixed
  // kinds, [1, "c"], admit nothing. exists and missing accept operands that are not booleans, such
  // as "yes" and 1, as true, while missing: false asks for the field to be present.
  const EvalCase cases[] = {
      {R"({"status": "open"})", R"({"status": "open"})", true},
      {R"({"status": "open"})", R"({"status": "closed"})", false},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2})", true},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3})", false},
      {R"({"allOf": [{"a": 1}, {"b": 2}]})", R"({"a": 1, "b": 2})", true},
      {R"({"allOf": [{"a": 1}, {"b": 2}]})", R"({"a": 1})", false},
      {R"({"anyOf": []})", R"({"a": 1})", false},
      {R"({"allOf": []})", R"({"a": 1})", true},
      {R"({"anyOf": [{"a": 2}, {"a": 1}]})", R"({"a": 1})", true},
      {R"({"not": {"a": 1}})", R"({"b": 1})", true},
      {R"({"not": {"a": 1}})", R"({"a": 1})", false},
      // Loose equality: an integer and a float of one value; array members.
      {R"({"a": 5})", R"({"a": 5.0})", true},
      {R"({"a": 5})", R"({"a": [1, 5]})", true},
      {R"({"a": 5})", R"({"a": "5"})", false},
      {R"({"a": [1, 2]})", R"({"a": [1, 2]})", false},
      {R"({"a": [1, 2]})", R"({"a": [[1, 2]]})", true},
      {R"({"a": [1, 2]})", R"({"a": [[1, 2.0]]})", false},
      {R"({"a": [[1, [2]], {"x": 3}, 4]})",
       R"({"a": [[[1, [2]], {"x": 3}, 4]]})", true},
      {R"({"a": [[1, [2]], {"x": 3}, 4]})",
       R"({"a": [[[1, [2]], {"x": 3}, 5]]})", false},
      {R"({"a": []})", R"({"a": [[]]})", true},
      {R"({"a": {"eq": {"x": 1}}})", R"({"a": {"x": 1}})", true},
      {R"({"a": {"eq": {"x": 1}}})", R"({"a": {"x": 1, "y": 2}})", false},
      {R"({"a": null})", R"({"a": null})", true},
      {R"({"a": null})", R"({"b": 1})", false},
      {R"({"a": {"ne": 1}})", R"({"b": 1})", true},
      {R"({"a": {"ne": 1}})", R"({"a": [2, 1]})", false},
      {R"({"a": {"isNot": 1}})", R"({"a": 2})", true},
      {R"({"a": {"in": [1, "x"]}})", R"({"a": "x"})", true},
      {R"({"a": {"oneOf": [1, 2]}})", R"({"a": [3, 2]})", true},
      {R"({"a": {"in": []}})", R"({"a": 1})", false},
      {R"({"a": {"noneOf": [1]}})", R"({"b": 1})", true},
      {R"({"a": {"noneOf": [1]}})", R"({"a": [2, 1]})", false},
      {R"({"a": {"noneOf": []}})", R"({"a": 1})", true},
      {R"({"a": {"hasAll": []}})", R"({"b": 1})", true},
      {R"({"a": {"hasAll": [1, 2]}})", R"({"a": [2, 3, 1]})", true},
      {R"({"a": {"hasAll": [1, 2]}})", R"({"a": [2, 3]})", false},
      {R"({"a": {"hasAll": [1]}})", R"({"a": 1})", true},
      {R"({"a": {"contains": 2}})", R"({"a": [1, 2]})", true},
      {R"({"a": {"excludes": 2}})", R"({"a": [1, 2]})", false},
      {R"({"a": {"excludes": 2}})", R"({})", true},
      {R"({"a": {"exists": true}})", R"({"a": null})", true},
      {R"({"a": {"exists": false}})", R"({"a": null})", false},
      {R"({"a": {"exists": "yes"}})", R"({"a": 0})", true},
      {R"({"a": {"missing": 1}})", R"({"a": 0})", false},
      {R"({"a": {"missing": 1}})", R"({"b": 0})", true},
      {R"({"a": {"missing": true}})", R"({"b": 0})", true},
      {R"({"a": {"missing": false}})", R"({"a": 0})", true},
      {R"({"a": {"gt": 3}})", R"({"a": "4"})", false},
      {R"({"a": {"gt": 3}})", R"({"a": 4})", true},
      {R"({"a": {"gt": "b"}})", R"({"a": "c"})", true},
      {R"({"a": {"gt": "b"}})", R"({"a": "ba"})", true},
      {R"({"a": {"gt": "b"}})", R"({"a": "b"})", false},
      {R"({"tags": {"gt": 3}})", R"({"tags": [1, 5]})", true},
      {R"({"tags": {"gt": 3}})", R"({"tags": ["9", 1]})", false},
      {R"({"tags": {"gt": 3}})", R"({"tags": []})", false},
      {R"({"a": {"gte": 3, "lte": 3}})", R"({"a": 3})", true},
      {R"({"a": {"greaterThanOrEqual": 3}})", R"({"a": 2})", false},
      {R"({"a": {"lessThanOrEqual": 3}})", R"({"a": 2})", true},
      {R"({"a": {"lt": true}})", R"({"a": false})", false},
      {R"({"a": {"between": [1, 5]}})", R"({"a": 1})", true},
      {R"({"a": {"between": [1, 5]}})", R"({"a": 5})", true},
      {R"({"a": {"between": [1, 5]}})", R"({"a": "3"})", false},
      {R"({"a": {"between": ["a", "c"]}})", R"({"a": "b"})", true},
      {R"({"a": {"between": [1, "c"]}})", R"({"a": 2})", false},
      {R"({"a": {"between": [1, 5]}})", R"({"a": [9, 4]})", true},
      // Several operators: all must hold.
      {R"({"a": {"gt": 1, "lt": 3}})", R"({"a": 2})", true},
      {R"({"a": {"gt": 1, "lt": 3}})", R"({"a": 3})", false},
  };
  for (const EvalCase& c : cases) {
    auto where = compile_where(c.where);
    // Each row has to compile; a refusal stops the test here, before the result is used.
    ASSERT_OK(where);
    Json entity(c.entity);
    EXPECT_EQ(where->matches(entity.view()), c.admitted)
        << c.where << " on " << c.entity;
  }
}

// noun stands in for type only when type is absent: a type of 7 or "thing" fails even though noun
// would fit. Service must be there and match exactly, so "crm " with a trailing space fails. An
// entity that is no object is turned down without an error.
TEST(SourceFilterEvaluate, TypesAndService) {
  AggregateSource source;
  // One matching type out of the list is enough.
  source.types = std::vector<std::string>{"person", "place"};
  source.service = "crm";
  auto where = SourceWhere::compile(source);
  ASSERT_OK(where);
  const std::pair<const char*, bool> cases[] = {
      {R"({"type": "person", "service": "crm"})", true},
      {R"({"noun": "place", "service": "crm"})", true},
      {R"({"type": 7, "noun": "person", "service": "crm"})", false},
      {R"({"type": "thing", "noun": "person", "service": "crm"})", false},
      {R"({"type": "person", "service": "crm "})", false},
      {R"({"type": "person"})", false},
      {R"(["person"])", false},
  };
  // The temporary Json lives until the end of the whole EXPECT expression's evaluation of matches,
  // so the view stays valid during the call.
  for (const auto& [entity, admitted] : cases)
    EXPECT_EQ(where->matches(Json(entity).view()), admitted) << entity;
}

// The text of what a path resolves to, or "absent".
std::string resolved(const char* entity, const char* path) {
  Json e(entity);
  auto v = resolve_entity_field(e.view(), path);
  // A string value is written with its quotes, so a field that holds the word absent cannot be
  // mistaken for this marker, and a null field gives null.
  if (!v) return "absent";
  std::string out;
  append_canonical_json(&out, *v);
  return out;
}

TEST(ResolveEntityField, PathTable) {
  // A member literally named a.b wins over b inside a, hence 2 and not 1. Empty segments are real
  // names: a..b goes through the member "", and metadata. reads it directly. Array positions are
  // not path steps, so a.0.b finds nothing.
  const struct {
    const char* entity;
    const char* path;
    const char* expected;
  } cases[] = {
      {R"({"noun": "x"})", "system.type", R"("x")"},
      {R"({"type": "t", "noun": "x"})", "system.type", R"("t")"},
      {R"({"data": 1})", "system.data", "absent"},
      {R"({"noun": "x"})", "system.noun", "absent"},
      {R"({"weight": 2, "metadata": {"weight": 3}})", "system.weight", "2"},
      {R"({"metadata": {"color": "red"}})", "metadata.color", R"("red")"},
      {R"({"metadata": {"color": "red"}})", "color", R"("red")"},
      {R"({"color": "blue", "metadata": {"size": 1}})", "color", "absent"},
      {R"({"color": "blue"})", "color", R"("blue")"},
      {R"({"color": "blue"})", "metadata.color", R"("blue")"},
      {R"({"weight": 2})", "weight", "absent"},
      {R"({"type": "t"})", "type", "absent"},
      {R"({"type": "t", "noun": "n"})", "type", R"("t")"},
      {R"({"id": "x", "connections": 1})", "connections", "absent"},
      {R"({"metadata": {"a": {"b": 1}}})", "a.b", "1"},
      {R"({"metadata": {"a.b": 2, "a": {"b": 1}}})", "a.b", "2"},
      {R"({"metadata": {"a": {"": {"b": 4}}}})", "a..b", "4"},
      {R"({"metadata": {"a": [{"b": 1}]}})", "a.0.b", "absent"},
      {R"({"a": {"b": null}})", "a.b", "null"},
      {R"({"metadata": 5, "x": 1})", "x", "1"},
      {R"({"metadata": {"": 1}})", "metadata.", "1"},
      {R"([1, 2])", "a", "absent"},
      {R"("text")", "system.id", "absent"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolved(c.entity, c.path), c.expected)
        << c.path << " on " << c.entity;
}

}  // namespace source_filter_test
}  // namespace
}  // namespace tavrin::aggregation
