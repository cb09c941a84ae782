// Reading and validating find plans: a table of plans with the outcome of
// each (the precedence of the checks included), and the fields read.
#include "query_planner/find_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace tavrin::query_planner {
namespace {
namespace find_plan_test {

// Prefix of every failure met while reading the JSON. The reader's own text follows it, so rows
// naming it are matched by prefix and detail, while the messages below are compared whole.
constexpr char kNotAPlan[] = "plan JSON is not a FindPlan: ";
// Expected even when the filter is also empty: the row with limit 0 and filter {} must report the
// limit, which fixes the limit check ahead of the filter check.
constexpr char kLimit[] =
    "limit must be ≥ 1 — a find() asking for zero rows is a call-site bug, "
    "and answering [] would hide it";
// Given for an array or a string. A null filter is not an error of this kind: it reads as no
// filter, and the plan is valid if a graph constraint is there.
constexpr char kFilterObject[] = "filter must be a JSON object";
// Refused even beside a usable graph constraint, so {} is never taken to mean the same as null or
// a missing filter.
constexpr char kEmptyFilter[] =
    "filter is an empty object — at the API `where: {}` matches EVERYTHING "
    "and at the index it matches NOTHING, and a plan cannot mean both. Carry "
    "a filter that constrains, or no filter and a graph constraint";
constexpr char kNoUniverse[] =
    "a plan carries neither a filter nor a graph constraint — the candidate "
    "universe would be every int the id mapper has ever assigned, which is "
    "not the same set as the rows the store holds (a mapping outlives the "
    "entity it named). An unfiltered read is paged from the store, by the "
    "caller, not planned here";
// A null anchor counts as missing, but an empty string counts as given, so from "" is valid here.
// The row with depth 0 and no anchor expects this message, which puts the anchor check before the
// depth check.
constexpr char kNoAnchor[] =
    "connected carries neither `from` nor `to` — a graph constraint without "
    "an anchor has no candidate universe";
constexpr char kDepth[] =
    "connected.depth must be ≥ 1 — depth 0 asks for the anchors themselves, "
    "which is get(), not find()";
// Blank means whitespace only, Unicode included: the row's field is a space, a tab, U+3000 and a
// space, written as JSON escapes that the reader decodes.
constexpr char kBlankField[] = "orderBy.field is empty";

struct Case {
  const char* plan;
  // nullptr: valid. A text ending in ": " is a reader failure whose message
  // starts with it and holds `detail`.
  const char* error;
  // Looked at only for reader failures. The empty default is found in any message, so a row with
  // "" checks the prefix alone, as the two malformed texts do.
  const char* detail = "";
};

// Numbers must be written as integers within u32: 4294967295 passes, while 4294967296, 1.0 and 1e2
// fail. A repeated plan field is an error, but a repeated name inside the filter and an unknown
// plan field are accepted. In array form the order is filter, connected, excludeVisibility,
// orderBy, limit, offset, so a seventh element is refused.
const Case kCases[] = {
    {R"({"limit":1,"filter":{"a":1}})", nullptr},
    {R"({"filter":{"a":1}})", kNotAPlan, "missing field `limit`"},
    {R"({"limit":0,"filter":{}})", kLimit},
    {R"({"limit":1,"filter":{},"connected":{"from":"a","depth":1,"direction":"out"}})",
     kEmptyFilter},
    {R"({"limit":1,"filter":null,"connected":{"from":"a","depth":1,"direction":"out"}})",
     nullptr},
    {R"({"limit":1,"filter":[1]})", kFilterObject},
    {R"({"limit":1,"filter":"a"})", kFilterObject},
    {R"({"limit":1})", kNoUniverse},
    {R"({"limit":1,"connected":{"from":"","depth":1,"direction":"out"}})",
     nullptr},
    {R"({"limit":1,"connected":{"depth":0,"direction":"out"}})", kNoAnchor},
    {R"({"limit":1,"connected":{"from":null,"to":null,"depth":1,"direction":"in"}})",
     kNoAnchor},
    {R"({"limit":1,"connected":{"from":"a","depth":0,"direction":"out"}})",
     kDepth},
    {R"({"limit":1,"connected":{"from":"a"}})", kNotAPlan,
     "missing field `depth`"},
    {R"({"limit":1,"connected":{"from":"a","depth":1}})", kNotAPlan,
     "missing field `direction`"},
    {R"({"limit":1,"connected":{"from":"a","depth":1,"direction":"OUT"}})",
     kNotAPlan, "unknown variant `OUT`, expected one of `out`, `in`, `both`"},
    {R"({"limit":1,"filter":{"a":1},"orderBy":{"field":" \t\u3000 ","descending":true}})",
     kBlankField},
    {R"({"limit":1,"filter":{"a":1},"orderBy":{"field":"x"}})", kNotAPlan,
     "missing field `descending`"},
    {R"({"limit":1,"filter":{"a":1},"excludeVisibility":null})", kNotAPlan,
     "invalid type: null"},
    {R"({"limit":1,"filter":{"a":1},"excludeVisibility":[]})", nullptr},
    {R"({"limit":1,"filter":{"a":1},"excludeVisibility":["a",1]})", kNotAPlan,
     "invalid type: integer `1`"},
    {R"({"limit":4294967296,"filter":{"a":1}})", kNotAPlan,
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"limit":-1,"filter":{"a":1}})", kNotAPlan, "expected u32"},
    {R"({"limit":2.5,"filter":{"a":1}})", kNotAPlan, "expected u32"},
    {R"({"limit":1.0,"filter":{"a":1}})", kNotAPlan, "expected u32"},
    {R"({"limit":1e2,"filter":{"a":1}})", kNotAPlan, "expected u32"},
    {R"({"limit":"1","filter":{"a":1}})", kNotAPlan, "expected u32"},
    {R"({"limit":4294967295,"offset":4294967295,"filter":{"a":1}})", nullptr},
    {R"({"limit":1,"offset":null,"filter":{"a":1}})", kNotAPlan,
     "invalid type: null"},
    {R"({"limit":1,"limit":2,"filter":{"a":1}})", kNotAPlan,
     "duplicate field `limit`"},
    {R"({"limit":1,"filter":{"a":1,"a":2}})", nullptr},
    {R"({"limit":1,"where":{},"filter":{"a":1}})", nullptr},
    {R"({"limit":1,"connected":{"from":"a","depth":1,"direction":"both","subtypes":[]}})",
     nullptr},
    {R"({"limit":1,"connected":{"to":"a","depth":1,"direction":"in","verbTypes":[0,126,4294967295]}})",
     nullptr},
    {R"({"limit":1,"connected":{"to":"a","depth":1,"direction":"in","verbTypes":[-1]}})",
     kNotAPlan, "expected u32"},
    {R"({"limit":1,"filter":{"a":1}} x)", kNotAPlan, ""},
    {R"({"limit":1,"filter":{"a":1})", kNotAPlan, ""},
    {R"([1])", kNotAPlan, "struct FindPlan"},
    {R"(7)", kNotAPlan, "expected struct FindPlan"},
    // The array forms, trailing optional elements left off.
    {R"([{"a":1},null,[],null,3])", nullptr},
    {R"([null,["a",null,null,null,2,"in"],["public"],["f",false],3,1])",
     nullptr},
    {R"([{"a":1},null,[],null,3,0,9])", kNotAPlan, "invalid length 7"},
    {R"([{"a":1},null,[],["f"],3])", kNotAPlan, "invalid length 1"},
};

TEST(FindPlanParse, TableOfPlans) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plan);
    auto plan = FindPlan::parse(c.plan);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a plan that parsed.
      EXPECT_TRUE(plan.is_ok()) << plan.error().message();
      continue;
    }
    // Stops the whole test, not just this row, because error() below needs a failed result.
    ASSERT_FALSE(plan.is_ok());
    const std::string& message = plan.error().message();
    // Compares the text, as == on two char pointers would compare addresses.
    if (std::string(c.error) == kNotAPlan) {
      EXPECT_TRUE(message.starts_with(kNotAPlan)) << message;
      // The detail may stand anywhere in the message, so wording around it can change without
      // breaking the row.
      EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
}

// The first plan sets every field, and the second only what is required, to show which fields stay
// unset and which take a default.
TEST(FindPlanParse, ReadsEveryField) {
  auto plan = FindPlan::parse(R"({
    "filter": {"b": [1, 2.5], "a": "x\"y", "b": {"eq": 3}},
    "connected": {"from": "A", "to": "B", "verbTypes": [3, 7],
                  "subtypes": ["s"], "depth": 2, "direction": "in"},
    "excludeVisibility": ["private", "hidden"],
    "orderBy": {"field": " score ", "descending": true},
    "limit": 10, "offset": 4})");
  ASSERT_OK(plan);
  // Members in name order, a repeated name once with its last value.
  EXPECT_EQ(*plan->filter, R"({"a":"x\"y","b":{"eq":3}})");
  // An assertion rather than an expectation, since the lines below dereference connected.
  ASSERT_TRUE(plan->connected.has_value());
  EXPECT_EQ(*plan->connected->from, "A");
  EXPECT_EQ(*plan->connected->to, "B");
  EXPECT_EQ(*plan->connected->verb_types, (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(*plan->connected->subtypes, (std::vector<std::string>{"s"}));
  EXPECT_EQ(plan->connected->depth, 2u);
  // Kept as written although a `to` anchor is present; parsing does not reverse it.
  EXPECT_EQ(plan->connected->direction, ConnectedDirection::kIn);
  EXPECT_EQ(plan->exclude_visibility,
            (std::vector<std::string>{"private", "hidden"}));
  EXPECT_EQ(plan->order_by->field, " score ");  // untrimmed
  EXPECT_TRUE(plan->order_by->descending);
  EXPECT_EQ(plan->limit, 10u);
  EXPECT_EQ(plan->offset, 4u);

  auto bare = FindPlan::parse(R"({"limit":1,"connected":{"to":"","depth":1,"direction":"both"}})");
  ASSERT_OK(bare);
  EXPECT_FALSE(bare->filter.has_value());
  EXPECT_FALSE(bare->connected->from.has_value());
  // An empty anchor is kept as a present value, distinct from the absent `from` above.
  EXPECT_EQ(*bare->connected->to, "");
  EXPECT_FALSE(bare->connected->verb_types.has_value());
  EXPECT_FALSE(bare->connected->subtypes.has_value());
  // Unlike the optional members, a missing excludeVisibility reads as an empty list and a missing
  // offset as 0, so callers need no presence check for them.
  EXPECT_TRUE(bare->exclude_visibility.empty());
  EXPECT_EQ(bare->offset, 0u);
}

// Out and in swap and both maps to itself, so reversing twice gives back the first direction.
TEST(FindPlanParse, DirectionsReverseForTheToAnchor) {
  EXPECT_EQ(reversed(ConnectedDirection::kOut), ConnectedDirection::kIn);
  EXPECT_EQ(reversed(ConnectedDirection::kIn), ConnectedDirection::kOut);
  EXPECT_EQ(reversed(ConnectedDirection::kBoth), ConnectedDirection::kBoth);
}

}  // namespace find_plan_test
}  // namespace
}  // namespace tavrin::query_planner
