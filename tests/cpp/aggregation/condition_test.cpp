/*
 * Checks the filter language that decides whether a row passes, and the pattern search behind its
 * "matches" operator. Filters are parsed from JSON text and applied to rows built in memory, with
 * a PatternCache handed in by the caller. The table covers operators, their aliases and badly
 * typed operands; the later tests cover number forms and the time and size bounds of patterns.
 */
#include "aggregation/query/condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "aggregation_test_util.h"

namespace tavrin::aggregation {
namespace {
namespace condition_test {

using testing::Json;

// A row: {s: "alpha", n: 42, z: null, half: 0.5}.
RowObject row() {
  // There is deliberately no field "absent", which the table uses to tell a missing field from z,
  // which exists and is null.
  RowObject r;
  r.set("s", RowValue::of(std::string_view("alpha")));
  r.set("n", RowValue::of(42.0));
  r.set("z", RowValue::null());
  r.set("half", RowValue::of(0.5));
  return r;
}

// Conditions in one object must all hold, so an empty object passes, as does a filter that is not
// an object. A key that is not an operator names a nested field, which a plain number does not
// have. Wrongly typed operands mostly fail the row, even for noneOf.
TEST(Condition, OperatorTable) {
  // A missing field is not null: {"absent": null} fails, while ne and noneOf pass on it. For
  // exists and missing only the literal false turns the meaning round; 0 counts as true, so
  // {"exists": 0} fails on a missing field. "matches" searches anywhere in the text and reads 42
  // as "42" and null as "null"; a pattern that cannot be compiled fails the row.
  const struct {
    const char* filter;
    bool passes;
  } cases[] = {
      {R"({})", true},
      {R"(5)", true},
      {R"({"s": "alpha"})", true},
      {R"({"s": "beta"})", false},
      {R"({"n": 42.0})", true},
      {R"({"n": "42"})", false},
      {R"({"s": {}})", true},
      {R"({"absent": {}})", true},
      {R"({"absent": null})", false},
      {R"({"z": null})", true},
      {R"({"n": {"is": 42}, "s": {"eq": "alpha"}, "z": {"equals": null}})", true},
      {R"({"n": {"ne": 42}})", false},
      {R"({"absent": {"ne": 1}})", true},
      {R"({"n": {"isNot": 41}, "s": {"notEquals": "x"}})", true},
      {R"({"n": {"gt": 41, "greaterThan": 41.5}})", true},
      {R"({"n": {"gt": 42}})", false},
      {R"({"n": {"gte": 42, "greaterEqual": 42}})", true},
      {R"({"n": {"greaterThanOrEqual": 100}})", false},  // a nested name
      {R"({"n": {"lt": 43, "lessThan": 42.5, "lte": 42, "lessEqual": 42}})", true},
      {R"({"s": {"gt": "a"}})", false},
      {R"({"n": {"lt": "z"}})", false},
      {R"({"n": {"between": [42, 42]}})", true},
      {R"({"n": {"between": [10, 20]}})", false},
      {R"({"n": {"between": [10]}})", false},
      {R"({"n": {"between": [10, "z"]}})", false},
      {R"({"n": {"oneOf": [1, 42]}})", true},
      {R"({"n": {"oneOf": []}})", false},
      {R"({"n": {"oneOf": 42}})", false},
      {R"({"absent": {"oneOf": [null]}})", false},
      {R"({"n": {"noneOf": [1, 2]}})", true},
      {R"({"n": {"noneOf": []}})", true},
      {R"({"absent": {"noneOf": [1]}})", true},
      {R"({"n": {"noneOf": 1}})", false},
      {R"({"n": {"in": [42]}})", false},  // not an operator: a nested field
      {R"({"n": {"contains": 42}})", false},
      {R"({"n": {"excludes": 1}})", false},
      {R"({"n": {"hasAll": []}})", false},
      {R"({"n": {"length": 0}})", false},
      {R"({"n": {"exists": true}, "absent": {"exists": false}})", true},
      {R"({"n": {"exists": "yes"}})", true},
      {R"({"absent": {"exists": 0}})", false},
      {R"({"absent": {"missing": true}, "n": {"missing": false}})", true},
      {R"({"absent": {"missing": 0}})", true},
      {R"({"n": {"missing": 0}})", false},
      {R"({"s": {"startsWith": "al", "endsWith": "pha"}})", true},
      {R"({"s": {"startsWith": "pha"}})", false},
      {R"({"n": {"startsWith": "4"}})", false},
      {R"({"s": {"matches": "^a"}})", true},
      {R"({"s": {"matches": "ph"}})", true},
      {R"({"s": {"matches": "^A"}})", false},
      {R"({"s": {"matches": "[a"}})", false},
      {R"x({"s": {"matches": "(?=a)"}})x", false},
      {R"({"n": {"matches": "^4"}})", true},
      {R"({"n": {"matches": "^42$"}})", true},
      {R"({"half": {"matches": "^0\\.5$"}})", true},
      {R"({"z": {"matches": "^null$"}})", true},
      {R"({"absent": {"matches": ".*"}})", false},
      {R"({"s": {"matches": 5}})", false},
      {R"({"not": {"s": "alpha"}})", false},
      {R"({"not": 5})", false},
      {R"({"allOf": [{"s": "alpha"}, {"n": 42}]})", true},
      {R"({"allOf": []})", true},
      {R"({"allOf": {"s": "alpha"}})", false},
      {R"({"anyOf": [{"s": "x"}, {"n": 42}]})", true},
      {R"({"anyOf": []})", false},
      {R"({"anyOf": "x"})", false},
      {R"({"s": "alpha", "n": 41})", false},
  };
  const RowObject r = row();
  for (const auto& c : cases) {
    // Kept in a named variable because the view points into the parsed document, which has to
    // outlive the call.
    Json filter(c.filter);
    // A new cache per case keeps a pattern from an earlier row out of the result.
    PatternCache patterns;
    EXPECT_EQ(filter_matches(r, filter.view(), &patterns), c.passes) << c.filter;
  }
}

TEST(Condition, NumbersAreTheirDoubleValues) {
  RowObject r;
  r.set("k", RowValue::of(1.0));
  PatternCache patterns;
  // The temporary Json lives until the end of the full expression, so its view stays valid during
  // the call but must not be stored.
  EXPECT_TRUE(filter_matches(r, Json(R"({"k": {"oneOf": [1, 2]}})").view(),
                             &patterns));
  EXPECT_TRUE(filter_matches(r, Json(R"({"k": 1.0})").view(), &patterns));
  // For "matches" the number is written out in full digits, not as 1e21.
  RowObject big;
  big.set("k", RowValue::of(1e21));
  EXPECT_TRUE(filter_matches(
      big, Json(R"({"k": {"matches": "^1000000000000000000000$"}})").view(),
      &patterns));
}

TEST(Condition, PathologicalPatternFinishesQuickly) {
  // The final "!" makes ^(a+)+$ fail only at the very end, after which a backtracking matcher
  // would try every way of splitting the 20000 letters.
  std::string text(20000, 'a');
  text += "!";
  RowObject r;
  r.set("s", RowValue::of(std::string_view(text)));
  PatternCache patterns;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(filter_matches(r, Json(R"({"s": {"matches": "^(a+)+$"}})").view(),
                              &patterns));
  // Ends in a b that the text does not contain, so all the overlapping choices before it are in
  // vain.
  EXPECT_FALSE(filter_matches(
      r, Json(R"({"s": {"matches": "(a|aa)*(a|aa)*(a|aa)*b"}})").view(),
      &patterns));
  // The limit covers both searches together, including the compiling of their patterns.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Patterns beyond the length cap, or whose program exceeds the memory
  // cap, match nothing.
  const std::string long_pattern(PatternCache::kMaxPatternBytes + 1, 'a');
  // Says something about the length cap only while the pattern is no longer than the 5000 letters
  // searched; a longer one could not match anyway.
  EXPECT_FALSE(patterns.search(long_pattern, std::string(5000, 'a')));
  EXPECT_FALSE(patterns.search("a{1000}{1000}", text));
  // The cache still serves ordinary patterns after turning down the two before.
  EXPECT_TRUE(patterns.search("a{3}!", text));
}

}  // namespace condition_test
}  // namespace
}  // namespace tavrin::aggregation
