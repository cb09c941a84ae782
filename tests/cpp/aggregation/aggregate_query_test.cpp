/*
 * Checks how stored groups become query results: the metric numbers, filtering, sorting, paging
 * and the refusal texts. A test defines an aggregate, feeds entities through the driver as "add"
 * updates, then queries and compares the JSON text or a short string of keys cut out of it. One
 * test skips the engine and calls metric_value on hand-built states. The definition has to come
 * before the updates and the query, since both refuse an undefined name.
 */
#include "aggregation/query/aggregate_query.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine_test_util.h"
#include "test_util.h"

namespace tavrin::aggregation {
namespace {
namespace aggregate_query_test {

using testing::EngineDriver;

// The driver is a plain member, and gtest builds a new fixture object for each test, so
// definitions and groups do not carry over from one test to the next.
class AggregateQueryTest : public ::testing::Test {
 protected:
  // Note the swapped order: the engine takes the groups text first and the params second. With the
  // default "[]" the rows can come only from groups the engine itself holds. On an error the
  // helper records a failure and returns an empty text, so the result is never dereferenced
  // without a value.
  std::string query(const char* params, const char* groups = "[]") {
    auto r = d_.engine().query_aggregate(groups, params);
    EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().message());
    return r.is_ok() ? *r : "";
  }
  // The mirror of query(): an unexpected success is recorded together with the params and gives an
  // empty text, so a comparison with a message fails as well.
  std::string refusal(const char* params, const char* groups = "[]") {
    auto r = d_.engine().query_aggregate(groups, params);
    EXPECT_FALSE(r.is_ok()) << params;
    return r.is_ok() ? "" : r.error().message();
  }
  // ASSERT_OK returns from the enclosing function, which must therefore return void. A failed
  // update ends this helper but not the test that called it.
  void add(const char* name, const char* entity) {
    ASSERT_OK(d_.update(name, entity, "add"));
  }
  EngineDriver d_;
};

// Expected numbers for the values 1, 2, 3, 4: the variance divides by n - 1, so (2.25 + 0.25 +
// 0.25 + 2.25) / 3 = 1.666..., and the deviation is its root. Percentiles interpolate at p * (n -
// 1): 0.5 * 3 = 1.5 lies midway between 2 and 3, and 0.25 * 3 = 0.75 gives 1.75. A p of 7 lies
// outside 0 to 1 and yields the largest value, 4.
TEST_F(AggregateQueryTest, MetricValuesOfOneToFour) {
  ASSERT_OK(d_.engine().define_aggregate(R"({"name":"m","groupBy":["g"],"metrics":{
      "sum":{"op":"sum","field":"x"},"avg":{"op":"avg","field":"x"},
      "var":{"op":"variance","field":"x"},"sd":{"op":"stddev","field":"x"},
      "p50":{"op":"percentile","field":"x","p":0.5},
      "p25":{"op":"percentile","field":"x","p":0.25},
      "pdef":{"op":"percentile","field":"x","p":7},
      "dc":{"op":"distinctCount","field":"x"},
      "lo":{"op":"min","field":"x"},"hi":{"op":"max","field":"x"},
      "n":{"op":"count"}}})"));
  // The values arrive unsorted, so the percentiles come out right only if they are taken by value
  // and not by arrival.
  for (int x : {3, 1, 4, 2})
    add("m", ("{\"g\":7,\"x\":" + std::to_string(x) + "}").c_str());
  // The comparison is on the whole text, so it also fixes the form: metrics are listed by name,
  // not in definition order, and numbers are written as doubles (7.0) while the group's own count
  // stays an integer.
  EXPECT_EQ(query(R"({"name":"m"})"),
            R"([{"count":4,"entityId":null,"groupKey":{"g":7.0},"metrics":{)"
            R"("avg":2.5,"dc":4.0,"hi":4.0,"lo":1.0,"n":4.0,"p25":1.75,"p50":2.5,)"
            R"("pdef":4.0,"sd":1.2909944487358056,"sum":10.0,"var":1.6666666666666667}}])");
}

TEST_F(AggregateQueryTest, MetricValuesOfEmptyAndSingleStates) {
  // A state that never saw a value must give 0 for each operation in the table, not NaN from a
  // division by zero and not an infinite minimum.
  const MetricState empty;
  // Built by hand to look like a state that took in the single value 3. The value is entered in
  // value_counts as well as in the plain fields, so they agree with each other.
  MetricState one;
  one.count = 1;
  one.sum = 3;
  one.value_counts.add(3);
  one.min = one.max = 3;
  // A single value has no spread, so stddev and variance are 0 here too, where dividing by n - 1
  // would mean dividing by zero.
  const struct {
    AggregateOp op;
    double of_empty, of_one;
  } cases[] = {
      {AggregateOp::kSum, 0, 3},      {AggregateOp::kCount, 0, 1},
      {AggregateOp::kAvg, 0, 3},      {AggregateOp::kMin, 0, 3},
      {AggregateOp::kMax, 0, 3},      {AggregateOp::kStddev, 0, 0},
      {AggregateOp::kVariance, 0, 0}, {AggregateOp::kPercentile, 0, 3},
      {AggregateOp::kDistinctCount, 0, 1},
  };
  for (const auto& c : cases) {
    MetricDefinition m{"m", c.op, "x", std::nullopt};
    // The operation's number is printed because all rows share these two assertions and the line
    // alone would not tell which one failed.
    EXPECT_EQ(metric_value(m, empty), c.of_empty) << static_cast<int>(c.op);
    EXPECT_EQ(metric_value(m, one), c.of_one) << static_cast<int>(c.op);
  }
}

// Params that are valid JSON but hold no text under "name" get one common message, whether they
// are an object, an array or carry a number there. For broken JSON just the prefix is compared, as
// the rest is the parser's wording.
TEST_F(AggregateQueryTest, ParamsAndPaging) {
  ASSERT_OK(d_.engine().define_aggregate(
      R"({"name":"c","groupBy":["k"],"metrics":{"n":{"op":"count"}}})"));
  for (int k : {1, 2, 3}) add("c", ("{\"k\":" + std::to_string(k) + "}").c_str());
  EXPECT_TRUE(refusal("{").starts_with("Invalid params JSON: "));
  EXPECT_EQ(refusal("{}"), "Query params require 'name'");
  EXPECT_EQ(refusal("[]"), "Query params require 'name'");
  EXPECT_EQ(refusal(R"({"name":5})"), "Query params require 'name'");
  EXPECT_EQ(refusal(R"({"name":"x"})"), "Aggregate 'x' not defined");

  // Collects the first character after each "k": marker, so a key written as 1.0 gives "1". This
  // works for keys of one digit; 10 would also read as "1", and -1 as "-".
  auto keys = [&](const char* params) {
    const std::string text = query(params);
    std::string out;
    for (size_t at = text.find("\"k\":"); at != std::string::npos;
         at = text.find("\"k\":", at + 1))
      out += text.substr(at + 4, 1);
    return out;
  };
  EXPECT_EQ(keys(R"({"name":"c","orderBy":"k"})"), "123");
  EXPECT_EQ(keys(R"({"name":"c","orderBy":"k","order":"desc"})"), "321");
  // The order word is case sensitive: "DESC" is not recognised and the rows stay ascending.
  EXPECT_EQ(keys(R"({"name":"c","orderBy":"k","order":"DESC"})"), "123");
  EXPECT_EQ(query(R"({"name":"c","limit":0})"), "[]");
  // A limit counts only when written as a non-negative integer. Here -1 is ignored, and so is 2.0
  // below, which would otherwise cut the result to "12".
  EXPECT_EQ(keys(R"({"name":"c","orderBy":"k","limit":-1})"), "123");
  EXPECT_EQ(keys(R"({"name":"c","orderBy":"k","limit":2.0})"), "123");
  EXPECT_EQ(keys(R"({"name":"c","orderBy":"k","limit":1e2})"), "123");
  EXPECT_EQ(query(R"({"name":"c","offset":3})"), "[]");
  // Both numbers are the largest 64-bit value, so adding them to find the end of the page would
  // wrap around.
  EXPECT_EQ(query(R"({"name":"c","offset":18446744073709551615,"limit":18446744073709551615})"),
            "[]");
  // Sorting comes first, then the offset, then the limit: 1 is skipped and one row is taken, which
  // leaves 2.
  EXPECT_EQ(keys(R"({"name":"c","orderBy":"k","offset":1,"limit":1})"), "2");
  EXPECT_EQ(keys(R"({"name":"c","orderBy":"k","order":"desc","limit":1})"), "3");
  // Here 1 + 18446744073709551615 wraps to 0, so a page end computed as a plain sum would give no
  // rows instead of the last two.
  EXPECT_EQ(keys(R"({"name":"c","orderBy":"k","offset":1,"limit":18446744073709551615})"),
            "23");
}

// One metric is deliberately called "count" although it sums x, so that it clashes with the
// group's own entity count. Group b holds two entities and a sum of 21.
TEST_F(AggregateQueryTest, WhereAndHaving) {
  ASSERT_OK(d_.engine().define_aggregate(
      R"({"name":"w","groupBy":["cat"],"metrics":{"count":{"op":"sum","field":"x"},"s":{"op":"sum","field":"x"}}})"));
  add("w", R"({"cat":"a","x":10})");
  add("w", R"({"cat":"b","x":20})");
  add("w", R"({"cat":"b","x":1})");
  add("w", R"({"cat":"c","x":15})");
  add("w", R"({"cat":"d"})");  // no value counted: never listed
  // Letters are sorted before comparing because these queries give no orderBy, and the test should
  // not depend on the listing order.
  auto cats = [&](const char* params) {
    const std::string text = query(params);
    std::string out;
    for (size_t at = text.find("\"cat\":\""); at != std::string::npos;
         at = text.find("\"cat\":\"", at + 1))
      out += text.substr(at + 7, 1);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(cats(R"({"name":"w"})"), "abc");
  EXPECT_EQ(cats(R"({"name":"w","where":{"cat":"b"}})"), "b");
  // "where" looks at the group key and not at metrics: group a has s = 10, yet nothing passes.
  EXPECT_EQ(cats(R"({"name":"w","where":{"s":10}})"), "");
  // A "where" that is not an object filters nothing.
  EXPECT_EQ(cats(R"({"name":"w","where":5})"), "abc");
  // In "having", the name count means the number of entities. Only b has two; had the metric of
  // that name been used, the sums 10, 21 and 15 would all pass.
  EXPECT_EQ(cats(R"({"name":"w","having":{"count":{"gte":2}}})"), "b");
  // Both bounds are included: a has exactly 10 and c exactly 15.
  EXPECT_EQ(cats(R"({"name":"w","having":{"s":{"between":[10,15]}}})"), "ac");
  // The metric named "count" keeps its value in the result.
  EXPECT_NE(query(R"({"name":"w","where":{"cat":"b"}})").find(R"("count":21.0)"),
            std::string::npos);
}

TEST_F(AggregateQueryTest, GroupsArgumentWhenTheEngineHoldsNone) {
  ASSERT_OK(d_.engine().define_aggregate(
      R"({"name":"g","groupBy":["k"],"metrics":{"n":{"op":"count"}}})"));
  // The argument has the shape of stored state, so the metric is given as its count and sum, and
  // materializedEntityId comes back as entityId in the row.
  const char* groups =
      R"([{"groupKey":{"k":"x"},"metrics":{"n":{"count":2,"sum":2}},"materializedEntityId":"m"}])";
  EXPECT_EQ(query(R"({"name":"g"})", groups),
            R"([{"count":2,"entityId":"m","groupKey":{"k":"x"},"metrics":{"n":2.0}}])");
  EXPECT_EQ(query(R"({"name":"g"})", "[]"), "[]");
  EXPECT_TRUE(refusal(R"({"name":"g"})", "[").starts_with("Invalid state JSON: "));
  EXPECT_EQ(refusal(R"({"name":"g"})", "{}"),
            "Invalid state JSON: State must be a JSON array of groups");
  add("g", R"({"k":"y"})");
  // Once the engine holds a group, the argument is not read at all.
  EXPECT_NE(query(R"({"name":"g"})", "not json").find(R"("k":"y")"),
            std::string::npos);
}

TEST_F(AggregateQueryTest, SortsNumbersTextsAndNanStably) {
  ASSERT_OK(d_.engine().define_aggregate(
      R"({"name":"s","groupBy":["row","k"],"metrics":{"v":{"op":"sum","field":"v"}}})"));
  // Keys of both kinds (a missing one is the text "__null__"), NaN sums.
  const char* entities[] = {
      R"({"row":1,"k":"b","v":1})",   R"({"row":2,"k":3,"v":"nan"})",
      R"({"row":3,"k":1,"v":2})",     R"({"row":4,"k":"a","v":"nan"})",
      R"({"row":5,"k":-1,"v":5})",    R"({"row":6,"k":"b","v":"nan"})",
      R"({"row":7,"v":7})",           R"({"row":8,"k":"a","v":3})",
  };
  for (const char* e : entities) add("s", e);
  // Gives the "row" digits in result order. As row is part of the group key, each entity forms its
  // own group and one digit identifies it.
  auto order = [&](const char* params) {
    const std::string text = query(params);
    std::string out;
    for (size_t at = text.find("\"row\":"); at != std::string::npos;
         at = text.find("\"row\":", at + 1))
      out += text.substr(at + 6, 1);
    return out;
  };
  // Texts of "k": "__null__" for id 7 (a missing key field is a text).
  const std::string by_k = order(R"({"name":"s","orderBy":"k"})");
  EXPECT_EQ(by_k.size(), 8u);
  EXPECT_EQ(by_k.substr(0, 3), "532");  // -1, 1, 3
  // Descending reverses the kinds as well: texts come first and the numbers 3, 1, -1 take the last
  // three places.
  const std::string by_k_desc = order(R"({"name":"s","orderBy":"k","order":"desc"})");
  EXPECT_EQ(by_k_desc.substr(5), "235");
  // NaN sums last either way; equal keys keep their listing order.
  const std::string by_v = order(R"({"name":"s","orderBy":"v"})");
  EXPECT_EQ(by_v.substr(0, 5), "13857");
  const std::string by_v_desc = order(R"({"name":"s","orderBy":"v","order":"desc"})");
  EXPECT_EQ(by_v_desc.substr(0, 5), "75831");
  // The order among the NaN rows is not fixed by this test, just that both directions agree on it.
  // They are sorted afterwards to check that they are rows 2, 4 and 6.
  std::string nan_rows = by_v.substr(5), nan_rows_desc = by_v_desc.substr(5);
  EXPECT_EQ(nan_rows, nan_rows_desc);
  std::sort(nan_rows.begin(), nan_rows.end());
  EXPECT_EQ(nan_rows, "246");
  // Top rows by partial sort equal the head of the full sort.
  EXPECT_EQ(order(R"({"name":"s","orderBy":"v","limit":1})"), "1");
  // Ordering by a name that no row has neither fails nor drops rows.
  EXPECT_EQ(order(R"({"name":"s","orderBy":"nothing"})").size(), 8u);
  // The NaN sums are written as null.
  EXPECT_NE(query(R"({"name":"s","where":{"row":2}})").find(R"("v":null)"),
            std::string::npos);
}

}  // namespace aggregate_query_test
}  // namespace
}  // namespace tavrin::aggregation
