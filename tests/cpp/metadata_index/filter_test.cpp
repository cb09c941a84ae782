// Filter evaluation, value reads and counts over a small indexed fixture.
#include "metadata_index/filter.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"
#include "durable/uuid_text.h"
#include "id_mapping/binary_id_mapper_test_util.h"
#include "metadata_index/index_test_base.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/normalize.h"
#include "metadata_index/text_query.h"
#include "metadata_index/value_key.h"
#include "metadata_index/value_reads.h"
#include "metadata_index/words.h"
#include "test_util.h"

namespace tavrin::metadata_index {
namespace {
namespace filter_test {

using Strings = std::vector<std::string>;
using Pred = std::function<bool(int)>;

// Tests name entities by small numbers. This gives the text form the index takes as an entity id,
// while mapper calls such as remove take the raw uuid of the same number.
std::string U(uint64_t n) {
  return durable::format_uuid(id_mapping::mapper_testing::uuid(n));
}

// Minute-aligned millisecond time; entity i is stamped 20 s after i - 1,
// so entities 1-3 share the first minute, 4-6 the second, and so on.
constexpr uint64_t kT0 = 1699999980000;
// Expected sets are computed by looping from 1 to this count, but several tests also hold literal
// totals that depend on it, such as 20 entities, 6 active ones and 12 of type Person. Change those
// together with it.
constexpr int kEntities = 20;

// Remainder 0 is active, 1 pending and 2 closed, so the active entities are 3, 6, 9, 12, 15 and
// 18. The tests repeat this rule as i % 3 == 0 in their own lambdas.
const char* status_of(int i) {
  static const char* const kStatus[] = {"active", "pending", "closed"};
  return kStatus[i % 3];
}

// The fixture: status (entity 3 spelled " ACTIVE "), n = i (entity 20 holds
// the string "6"), tags (red on evens, blue on multiples of 4, green on
// multiples of 5), opt only on 1-5, ts in minute buckets, a noun type.
std::string entity_json(int i) {
  // 3 % 3 is 0, so entity 3 belongs to the active group anyway. Its padded, upper-case spelling
  // makes each test that expects it under "active" depend on the index trimming and folding case.
  std::string status = i == 3 ? "  ACTIVE " : status_of(i);
  std::string j = "{\"status\":\"" + status + "\"";
  // Entities 6 and 20 hold the same text, one as a number and the other as a string, so a read
  // that mixes up the two kinds returns one entity too many.
  j += i == 20 ? ",\"n\":\"6\"" : ",\"n\":" + std::to_string(i);
  Strings tags;
  if (i % 2 == 0) tags.push_back("\"red\"");
  if (i % 4 == 0) tags.push_back("\"blue\"");
  if (i % 5 == 0) tags.push_back("\"green\"");
  // An entity without tags, such as 1 or 7, gets no tags member at all rather than an empty array.
  // The negations on tags must therefore also match entities that lack the field.
  if (!tags.empty()) {
    j += ",\"tags\":[";
    for (size_t k = 0; k < tags.size(); ++k) j += (k ? "," : "") + tags[k];
    j += "]";
  }
  if (i <= 5) j += ",\"opt\":\"x\"";
  // Entity 4 is stamped kT0 + 60000, the exact start of the second minute, and entity 6 kT0 +
  // 100000. The time rows of the operator table rely on these offsets.
  j += ",\"ts\":" + std::to_string(kT0 + (i - 1) * 20000ull);
  j += ",\"noun\":\"" + std::string(i <= 12 ? "Person" : "Place") + "\"";
  return j + "}";
}

// Restates the tag rules of entity_json for the expected sets, so the two must change together. An
// unknown tag gives false.
bool has_tag(int i, const std::string& t) {
  return (t == "red" && i % 2 == 0) || (t == "blue" && i % 4 == 0) ||
         (t == "green" && i % 5 == 0);
}
// Entity 20 holds a string in n, so a range with a number bound must leave it out even though 20
// would pass a test such as i > 5.
bool is_number_n(int i) { return i != 20; }

// GoogleTest builds a new fixture object per test, so each test starts from a freshly filled index
// and may remove mappings or add postings without disturbing the others. The helpers turn a
// predicate over entity numbers into the expected list, which is then compared with what the index
// returns.
class Filters : public IndexTestBase {
 protected:
  void SetUp() override {
    lsm::LsmEngineEnv env;
    // The engine reads its time from the manual clock, which lets a test age a snapshot by
    // advancing clock_ instead of waiting.
    env.clock = clock_;
    // A fatal assertion inside open_index returns from that function alone. Without this wrapper
    // SetUp would carry on and use an index that was not opened.
    ASSERT_NO_FATAL_FAILURE(open_index(lsm::LsmEngine::create(
        MetadataIndex::own_engine_config(IdSpace::kU32), env)));
    // Entities go in from 1 upward. The expected lists are in the same order and are compared as
    // vectors, so results must come back in this order too.
    for (int i = 1; i <= kEntities; ++i) {
      auto r = index_->add_to_index(U(i), entity_json(i), std::nullopt);
      ASSERT_TRUE(r.is_ok()) << r.error().message();
    }
  }

  // Lists the matching entities in ascending number. Comparisons against it check order and
  // duplicates as well as membership.
  static Strings uuids_where(const Pred& p) {
    Strings out;
    for (int i = 1; i <= kEntities; ++i)
      if (p(i)) out.push_back(U(i));
    return out;
  }
  // Builds the JSON array passed as allIds. The size test tells whether anything follows the
  // opening bracket, so the first id gets no comma and a predicate without matches gives "[]".
  static std::string ids_json(const Pred& p) {
    std::string j = "[";
    for (int i = 1; i <= kEntities; ++i)
      if (p(i)) j += (j.size() > 1 ? ",\"" : "\"") + U(i) + "\"";
    return j + "]";
  }
  // A failed call is recorded as a test failure and returns "<error>", so it can't pass for an
  // empty answer. EXPECT is used because ASSERT needs a function that returns void.
  Strings query(const std::string& filter,
                std::optional<std::string> all_ids = std::nullopt,
                std::optional<uint32_t> limit = std::nullopt,
                std::optional<uint32_t> offset = std::nullopt) {
    auto r = get_ids_for_filter(*index_, filter, all_ids, limit, offset);
    EXPECT_TRUE(r.is_ok()) << filter << ": "
                           << (r ? "" : r.error().message());
    return r ? r->to_strings() : Strings{"<error>"};
  }
  // Gives the error text of a filter that should be refused. A filter that is accepted gives "<no
  // error>", which matches none of the expected messages and shows up plainly in the failure
  // output.
  std::string refusal(const std::string& filter) {
    auto r = get_ids_for_filter(*index_, filter, std::nullopt, std::nullopt,
                                std::nullopt);
    return r ? "<no error>" : r.error().message();
  }

  // Shared between the engine's environment and the test body, so advancing it here is seen by the
  // engine. The initializer runs before SetUp, which needs it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// The universe used by the "with a universe" column: entities 1-10.
bool in_universe(int i) { return i <= 10; }

// One row drives four checks: the filter without a universe, with one as JSON, through the
// planner's entry with one as ints, and over a list of candidates. The flag negates tells whether
// the universe narrows the expected answer.
struct OperatorCase {
  std::string filter;
  Pred matches;       // the positive answer over every entity
  bool negates;       // a negation: restricted to the universe when given
};

TEST_F(Filters, OperatorTableWithAndWithoutUniverse) {
  const std::string minute2 = std::to_string(kT0 + 60000);  // entities 4-6
  // This lies between the stamps of entities 5 (+80000) and 6 (+100000). The rows using it expect
  // gt to start at entity 7 and gte at entity 4: the bound counts as its whole minute, so entity 6
  // is not greater although its own stamp is later.
  const std::string mid2 = std::to_string(kT0 + 60000 + 30000);
  const auto active = [](int i) { return i % 3 == 0; };
  // Points the rows pin down: a string bound or value meets only strings, so gt "5" finds just
  // entity 20. The operator between needs exactly two bounds, and fewer or more match nothing. An
  // empty hasAll matches everything and counts as a negation. Members beside allOf are not
  // applied, so n = 1 there still leaves 12, 15 and 18, while members beside anyOf narrow it: 1,
  // 2, 4 with tag red leaves 2 and 4.
  const OperatorCase cases[] = {
      {R"({"status":"Active"})", active, false},
      {R"({"status":{"eq":" ACTIVE"}})", active, false},
      {R"({"status":{"is":"pending"}})", [](int i) { return i % 3 == 1; }, false},
      {R"({"status":{"equals":"closed"}})", [](int i) { return i % 3 == 2; }, false},
      {R"({"tags":{"contains":"blue"}})", [&](int i) { return has_tag(i, "blue"); }, false},
      {R"({"status":{"ne":"active"}})", [&](int i) { return !active(i); }, true},
      {R"({"status":{"isNot":"active"}})", [&](int i) { return !active(i); }, true},
      {R"({"status":{"notEquals":"active"}})", [&](int i) { return !active(i); }, true},
      {R"({"tags":{"excludes":"red"}})", [&](int i) { return !has_tag(i, "red"); }, true},
      {R"({"n":{"in":[1,2,19,99]}})", [](int i) { return i == 1 || i == 2 || i == 19; }, false},
      {R"({"n":{"oneOf":[7,"6"]}})", [](int i) { return i == 7 || i == 20; }, false},
      {R"({"tags":{"noneOf":["red","green"]}})",
       [&](int i) { return !has_tag(i, "red") && !has_tag(i, "green"); }, true},
      {R"({"tags":{"hasAll":["red","blue","green"]}})", [](int i) { return i == 20; }, false},
      {R"({"tags":{"hasAll":["red","blue"]}})", [](int i) { return i % 4 == 0; }, false},
      {R"({"tags":{"hasAll":[]}})", [](int) { return true; }, true},
      {R"({"n":{"gt":5}})", [](int i) { return i > 5 && is_number_n(i); }, false},
      {R"({"n":{"greaterThan":18.5}})", [](int i) { return i == 19; }, false},
      {R"({"n":{"gte":5,"lt":10}})", [](int i) { return i >= 5 && i < 10; }, false},
      {R"({"n":{"greaterEqual":19}})", [](int i) { return i == 19; }, false},
      {R"({"n":{"greaterThanOrEqual":19}})", [](int i) { return i == 19; }, false},
      {R"({"n":{"lessThan":3}})", [](int i) { return i < 3; }, false},
      {R"({"n":{"lte":3}})", [](int i) { return i <= 3; }, false},
      {R"({"n":{"lessEqual":2}})", [](int i) { return i <= 2; }, false},
      {R"({"n":{"lessThanOrEqual":1}})", [](int i) { return i == 1; }, false},
      {R"({"n":{"gt":"5"}})", [](int i) { return i == 20; }, false},
      {R"({"n":{"between":[4,6]}})", [](int i) { return i >= 4 && i <= 6; }, false},
      {R"({"n":{"between":[4]}})", [](int) { return false; }, false},
      {R"({"n":{"between":[1,2,3]}})", [](int) { return false; }, false},
      {R"({"n":{"in":"x"}})", [](int) { return false; }, false},
      {R"({"n":{"in":[]}})", [](int) { return false; }, false},
      {"{\"ts\":{\"gt\":" + mid2 + "}}", [](int i) { return i >= 7; }, false},
      {"{\"ts\":{\"gte\":" + mid2 + "}}", [](int i) { return i >= 4; }, false},
      {"{\"ts\":" + minute2 + "}", [](int i) { return i >= 4 && i <= 6; }, false},
      {R"({"opt":{"exists":true}})", [](int i) { return i <= 5; }, false},
      {R"({"opt":{"exists":1}})", [](int i) { return i <= 5; }, false},
      {R"({"opt":{"missing":false}})", [](int i) { return i <= 5; }, false},
      {R"({"opt":{"exists":false}})", [](int i) { return i > 5; }, true},
      {R"({"opt":{"missing":true}})", [](int i) { return i > 5; }, true},
      {R"({"status":"active","tags":"red"})", [](int i) { return i % 6 == 0; }, false},
      {R"({"allOf":[{"status":"active"},{"n":{"gt":10}}],"n":1})",
       [](int i) { return i % 3 == 0 && i > 10; }, false},
      {R"({"anyOf":[{"n":1},{"n":2},{"n":4}],"tags":"red"})",
       [](int i) { return i == 2 || i == 4; }, false},
      {R"({"anyOf":[{"n":1},{"opt":{"missing":true}}]})",
       [](int i) { return i == 1 || i > 5; }, true},
      {R"({"anyOf":[],"n":1})", [](int) { return false; }, false},
      {R"({"allOf":[]})", [](int) { return false; }, false},
      {R"({"not":{"n":1}})", [](int) { return false; }, false},
      {R"({"n":1,"not":{"n":1}})", [](int i) { return i == 1; }, false},
      {R"({"n":{}})", [](int) { return false; }, false},
      {"{}", [](int) { return false; }, false},
      {"[1]", [](int) { return false; }, false},
  };
  const std::string universe = ids_json(in_universe);
  for (const OperatorCase& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(query(c.filter), uuids_where(c.matches));
    // With a universe, negations are confined to it; other sets are not.
    const Pred within = [&](int i) {
      return c.matches(i) && (!c.negates || in_universe(i));
    };
    EXPECT_EQ(query(c.filter, universe), uuids_where(within));
    // The planner's entry with the same universe gives the same ints.
    codecs::PostingList u(IdSpace::kU32);
    // The same entities 1 to 10 as the JSON universe, now as the index's ints. The value() call
    // unwraps the result and the star the optional inside it, so the entity has to be mapped.
    for (int i = 1; i <= 10; ++i)
      ASSERT_TRUE(u.add(*index_->uuid_to_int(U(i)).value()).is_ok());
    auto set = evaluate_filter_json(*index_, c.filter, &u);
    ASSERT_TRUE(set.is_ok());
    Strings got;
    // Turning the ints back into uuid text lets the planner's set be compared with the same
    // expected list as the query above.
    for (uint64_t n : *set) got.push_back(*index_->int_to_uuid(n));
    EXPECT_EQ(got, uuids_where(within));
    // filterIdsWithin: the universe's candidates that match, in input order.
    Strings candidates;
    // Candidates run from 10 down to 1, against the order of the other answers, so a result sorted
    // by int instead of kept in input order would fail here.
    for (int i = 10; i >= 1; --i) candidates.push_back(U(i));
    auto within_result = filter_ids_within(*index_, c.filter, candidates);
    ASSERT_TRUE(within_result.is_ok());
    Strings expected;
    for (int i = 10; i >= 1; --i)
      if (within(i)) expected.push_back(U(i));
    EXPECT_EQ(*within_result, expected);
  }
}

TEST_F(Filters, NegationsWithoutUniverse) {
  // An unparsable allIds is an empty universe: negations empty, positives kept.
  EXPECT_EQ(query(R"({"status":{"ne":"x"}})", std::string("not json")),
            Strings{});
  EXPECT_EQ(query(R"({"n":1})", std::string("not json")), Strings{U(1)});
  // "missing" with a non-boolean asks for absence but builds no universe.
  EXPECT_EQ(query(R"({"opt":{"missing":1}})"), Strings{});
  // Without a mapper the live universe is empty.
  MetadataIndex bare(MetadataIndexConfig{}, IdSpace::kU32);
  // The bare index reads the same stored postings as index_, so its empty answer comes from the
  // missing mapper and not from missing data.
  ASSERT_OK(bare.set_lsm_engine(index_->lsm()));
  auto r = get_ids_for_filter(bare, R"({"status":{"ne":"x"}})", std::nullopt,
                              std::nullopt, std::nullopt);
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(r->empty());
  auto planner = evaluate_filter_json(*index_, R"({"status":{"ne":"x"}})",
                                      nullptr);
  ASSERT_TRUE(planner.is_ok());
  // No entity has the status "x", so nothing is taken away and all 20 live entities remain. A null
  // universe thus stands for the live entities, not for an empty set.
  EXPECT_EQ(planner->len(), 20u);
}

// The filter matches 3, 5, 8 and 9, but 5 no longer resolves to a uuid. A lookup is still spent on
// it, yet it fills no place in the page and uses up none of the offset.
TEST_F(Filters, PagingCountsLookups) {
  // Entity 5's mapping is removed while its postings stay.
  ASSERT_TRUE(mapper_->remove(id_mapping::mapper_testing::uuid(5)).is_ok());
  const std::string f = R"({"n":{"in":[3,5,8,9]}})";
  // The counter keeps growing from call to call, so the test compares differences from this
  // reading.
  const int64_t before = index_->filter_ids_resolved();
  EXPECT_EQ(query(f, std::nullopt, 2, 1), (Strings{U(8), U(9)}));
  // Entity 3 is looked up and skipped for the offset, 5 is looked up and dropped, then 8 and 9
  // fill the limit of 2. That makes four lookups for two results.
  EXPECT_EQ(index_->filter_ids_resolved() - before, 4);
  // An offset without a limit is not used.
  EXPECT_EQ(query(f, std::nullopt, std::nullopt, 1),
            (Strings{U(3), U(8), U(9)}));
  EXPECT_EQ(query(f, std::nullopt, 1, 0), Strings{U(3)});
  EXPECT_EQ(query(f, std::nullopt, 0, 0), Strings{});
  // Only 3, 8 and 9 resolve, so an offset of 3 uses them all up and nothing is left, whatever the
  // limit.
  EXPECT_EQ(query(f, std::nullopt, 5, 3), Strings{});
  // In call order: four for the first page, four for the unlimited read, one for limit 1 since it
  // stops at entity 3, none for limit 0, and four for the offset that runs past the end.
  EXPECT_EQ(index_->filter_ids_resolved() - before, 4 + 4 + 1 + 0 + 4);
}

TEST_F(Filters, RefusalTexts) {
  // Compared in full, so a change to the served operators or to the wording of the message has to
  // be made here as well.
  const std::string unsupported =
      "unsupported filter operator 'regex' on field 'status'. tavrin's "
      "metadata index serves eq/equals/is, ne/notEquals/isNot, in/oneOf, "
      "noneOf, gt/gte/lt/lte (with their long spellings), between, contains, "
      "excludes, hasAll, exists and missing. 'regex' is refused rather than "
      "skipped: skipping answered a filter naming only it with an EMPTY "
      "result, and one naming it beside another operator with an "
      "under-constrained result \u2014 both silently wrong. Express the "
      "predicate with a served operator, or filter it in the host after the "
      "indexed narrowing.";
  EXPECT_EQ(refusal(R"({"status":{"regex":"a.*"}})"), unsupported);
  // A served operator beside the refused one does not rescue the filter. Answering with eq alone
  // would return rows that regex was meant to exclude.
  EXPECT_EQ(refusal(R"({"status":{"eq":"active","regex":"a"}})"), unsupported);
  // startsWith is a known word that this index can't serve, which gives a different message from
  // an unknown operator. Only the start and end of that text are checked, so its middle may change
  // freely.
  const std::string unservable = refusal(R"({"name":{"startsWith":"al"}})");
  EXPECT_TRUE(unservable.starts_with(
      "filter operator 'startsWith' on field 'name' is in tavrin's vocabulary "
      "but is not servable from the metadata index, and tavrin refuses it "
      "rather than answer it wrongly in silence."))
      << unservable;
  EXPECT_TRUE(unservable.ends_with(
      "otherwise narrow with a served operator and apply 'startsWith' in the "
      "host over the returned rows."))
      << unservable;
  // Each pass builds a filter such as {"a":{"matches":1}}. The refusal depends on the operator's
  // name, not on whether the field exists or what the value is.
  for (const char* word : {"matches", "endsWith", "length"})
    EXPECT_TRUE(refusal(std::string(R"({"a":{")") + word + R"(":1}})")
                    .starts_with(std::string("filter operator '") + word +
                                 "' on field 'a' is in tavrin's vocabulary"));
  // The hasAll and noneOf rows each pass a different non-array value, because the message names
  // the JSON type it got. Unlike these two, the operator in takes a non-array as matching nothing,
  // as the operator table shows.
  const struct {
    std::string filter, message;
  } cases[] = {
      {R"({"allOf":[5]})", "Filter must be an object"},
      {R"({"anyOf":[{"n":1},"x"]})", "Filter must be an object"},
      {R"({"tags":{"hasAll":"x"}})",
       "filter operator 'hasAll' on field 'tags' takes an array of values "
       "(got a string)"},
      {R"({"tags":{"hasAll":null}})",
       "filter operator 'hasAll' on field 'tags' takes an array of values "
       "(got null)"},
      {R"({"tags":{"noneOf":{"a":1}}})",
       "filter operator 'noneOf' on field 'tags' takes an array of values "
       "(got an object)"},
      {R"({"tags":{"noneOf":true}})",
       "filter operator 'noneOf' on field 'tags' takes an array of values "
       "(got a boolean)"},
      {R"({"tags":{"noneOf":3}})",
       "filter operator 'noneOf' on field 'tags' takes an array of values "
       "(got a number)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.filter), c.message) << c.filter;
  const std::string bad = refusal("{\"a\":");
  EXPECT_TRUE(bad.starts_with("Invalid filter JSON: ")) << bad;
  auto within = filter_ids_within(*index_, "nope", {U(1)});
  ASSERT_FALSE(within.is_ok());
  EXPECT_TRUE(within.error().message().starts_with("Invalid filter JSON: "));
  // A member that is never reached is not reported (members in byte order,
  // evaluation stops at the first empty clause).
  EXPECT_EQ(query(R"({"a":{"eq":"absent"},"b":{"matches":"x"}})"), Strings{});
  // The clause on n leaves entity 1, so evaluation goes on to o and its refusal surfaces. Compare
  // the query just above, where the first clause is already empty.
  EXPECT_TRUE(refusal(R"({"n":1,"o":{"matches":"x"}})")
                  .starts_with("filter operator 'matches' on field 'o'"));
  // No entity has n = 99, so allOf stops before the second element and the unknown operator goes
  // unreported. With n = 1 in the next check it is reached and refused.
  EXPECT_EQ(query(R"({"allOf":[{"n":99},{"x":{"regex":1}}]})"), Strings{});
  EXPECT_TRUE(refusal(R"({"allOf":[{"n":1},{"x":{"regex":1}}]})")
                  .starts_with("unsupported filter operator 'regex' on field 'x'"));
  // anyOf evaluates every element: a refusal after a match is reported.
  EXPECT_TRUE(refusal(R"({"anyOf":[{"n":99},{"x":{"regex":1}}]})")
                  .starts_with("unsupported filter operator 'regex' on field 'x'"));
}

TEST_F(Filters, FilterIdsWithinKeepsDuplicatesAndDropsUnknown) {
  auto r = filter_ids_within(*index_, R"({"n":3})",
                             {U(3), U(3), "unknown", U(4)});
  ASSERT_TRUE(r.is_ok());
  // The answer is made per candidate, not per set: entity 3 given twice comes back twice. The
  // unknown id has no mapping and entity 4 fails the filter, and both are dropped without an
  // error.
  EXPECT_EQ(*r, (Strings{U(3), U(3)}));
  auto none = filter_ids_within(*index_, R"({"n":3})", {});
  ASSERT_TRUE(none.is_ok());
  EXPECT_TRUE(none->empty());
}

// A negation is the universe minus the set that was read. If a failed read counted as empty,
// nothing would be subtracted and the answer would wrongly hold every entity, so the call has to
// fail instead.
TEST_F(Filters, ReadFailureUnderNegationFailsTheCall) {
  // The snapshot must be taken before the clock moves. It is then 31 seconds old, one past the
  // 30-second limit that the expected message names.
  auto snapshot = take_index_snapshot(*index_);
  clock_->advance(std::chrono::seconds(31));
  // A complete universe is passed in, so the evaluation needs no live set of its own and the
  // failure can only come from reading the negated postings.
  codecs::PostingList u(IdSpace::kU32);
  for (int i = 1; i <= kEntities; ++i)
    ASSERT_TRUE(u.add(*index_->uuid_to_int(U(i)).value()).is_ok());
  for (const char* negation :
       {R"({"status":{"ne":"active"}})", R"({"tags":{"noneOf":["red"]}})",
        R"({"opt":{"missing":true}})", R"({"opt":{"exists":false}})"}) {
    auto doc = codecs::JsonDocument::parse(negation);
    ASSERT_TRUE(doc.is_ok());
    auto r = evaluate_filter(*index_, *doc, 0, &u, *snapshot);
    ASSERT_FALSE(r.is_ok()) << negation << " returned " << r->len();
    // The message must hold both parts: what the evaluation was doing and the engine's own cause.
    // It is searched for as a substring, so text around it is free to change.
    EXPECT_NE(r.error().message().find("could not read the set it negates: "
                                       "LsmSnapshot: snapshot is older than "
                                       "30 seconds"),
              std::string::npos)
        << r.error().message();
  }
  // A positive read through the expired snapshot degrades to nothing.
  auto doc = codecs::JsonDocument::parse(R"({"status":"active"})");
  // Same universe and same expired snapshot as in the loop, but a positive condition. A failed
  // read here can only lose matches, never add wrong ones.
  auto r = evaluate_filter(*index_, *doc, 0, &u, *snapshot);
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(r->is_empty());
}

TEST_F(Filters, CountsTakeOnlyMappedInts) {
  const auto active = [](int i) { return i % 3 == 0; };
  EXPECT_EQ(get_ids_count(*index_, "status", "active"), 6u);
  // Postings of ints the mapper never gave out, above and below the
  // largest minted int, are not counted, nor is a removed mapping's.
  const uint64_t e20 = *index_->uuid_to_int(U(20)).value();
  // This goes under the bare text "active", which reads unite with the typed key, so the posting
  // is found. Only the check against the mapper keeps it out of the count.
  ASSERT_OK(index_->lsm()->insert_one("status", "active", e20 + 1000));
  EXPECT_EQ(get_ids_count(*index_, "status", "active"), 6u);
  ASSERT_TRUE(mapper_->remove(id_mapping::mapper_testing::uuid(6)).is_ok());
  // Entity 6 loses its mapping while its posting stays, so the count drops from 6 to 5. The list
  // read below must agree and leave out the same entity.
  EXPECT_EQ(get_ids_count(*index_, "status", "active"), 5u);
  EXPECT_EQ(get_ids(*index_, "status", "active").to_strings(),
            uuids_where([&](int i) { return active(i) && i != 6; }));
}

TEST_F(Filters, LegacyUntypedTwinIsUnited) {
  // A posting written under the bare text, as older tables hold them.
  const uint64_t e1 = *index_->uuid_to_int(U(1)).value();
  // Entity 1 is pending by its own document, so it can appear among the active ones only through
  // this bare posting. The same holds for the value 7 below, as its own n is 1.
  ASSERT_OK(index_->lsm()->insert_one("status", "active", e1));
  ASSERT_OK(index_->lsm()->insert_one("n", "7", e1));
  EXPECT_EQ(query(R"({"status":"active"})"),
            uuids_where([](int i) { return i == 1 || i % 3 == 0; }));
  EXPECT_EQ(get_ids(*index_, "n", "7").to_strings(), (Strings{U(1), U(7)}));
  // The bare key carries no kind: it is the twin of the string "7" too,
  // while the typed number posting of entity 7 is not.
  EXPECT_EQ(get_ids(*index_, "n", "\"7\"").to_strings(), Strings{U(1)});
  // One typed posting, entity 7, and one bare posting, entity 1. The count must unite both keys
  // just as the list read does.
  EXPECT_EQ(get_ids_count(*index_, "n", "7"), 2u);
}

TEST(CompareValueKeys, Table) {
  const auto n = [](std::string_view t) {
    return encode_value_key(ValueKind::kNumber, t);
  };
  const auto s = [](std::string_view t) {
    return encode_value_key(ValueKind::kString, t);
  };
  const auto b = [](std::string_view t) {
    return encode_value_key(ValueKind::kBoolean, t);
  };
  // Typed numbers compare by value, so 5 is below 10, while typed strings compare as text, so "10"
  // is below "5". Keys of different kinds are incomparable, and so is number text like "12.0" or
  // "abc". A bare key can stand for either kind: "10" is above the number 5 and also above a bare
  // "9", yet a bare "abc" compares as text.
  const struct {
    std::string a, b;
    KeyOrder order;
  } cases[] = {
      {n("5"), n("10"), KeyOrder::kLess},
      {n("10"), n("5"), KeyOrder::kGreater},
      {n("5.5"), n("5"), KeyOrder::kGreater},
      {n("-1"), n("-1"), KeyOrder::kEqual},
      {n("-5"), n("-10"), KeyOrder::kGreater},
      {n("1e+21"), n("999999999999"), KeyOrder::kGreater},
      {n("1.5e-7"), n("0"), KeyOrder::kGreater},
      {n("12.0"), n("12"), KeyOrder::kIncomparable},
      {n("abc"), n("5"), KeyOrder::kIncomparable},
      {s("10"), s("5"), KeyOrder::kLess},
      {s("a"), s("ab"), KeyOrder::kLess},
      {n("5"), s("5"), KeyOrder::kIncomparable},
      {b("__FALSE__"), b("__TRUE__"), KeyOrder::kLess},
      {"10", n("5"), KeyOrder::kGreater},
      {"10", "9", KeyOrder::kGreater},
      {"abc", n("5"), KeyOrder::kIncomparable},
      {"abc", "abd", KeyOrder::kLess},
      {"__NULL__", s("__NULL__"), KeyOrder::kEqual},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_value_keys(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST_F(Filters, ValueReadsAndCounts) {
  const auto active = [](int i) { return i % 3 == 0; };
  EXPECT_EQ(get_ids(*index_, "status", "Active").to_strings(),
            uuids_where(active));
  EXPECT_EQ(get_ids(*index_, "status", "\"active\"").to_strings(),
            uuids_where(active));
  // Without quotes the text 6 is read as a number and finds entity 6; with JSON quotes it is a
  // string and finds entity 20. Plain words such as Active need no quotes.
  EXPECT_EQ(get_ids(*index_, "n", "6").to_strings(), Strings{U(6)});
  EXPECT_EQ(get_ids(*index_, "n", "\"6\"").to_strings(), Strings{U(20)});
  EXPECT_EQ(get_ids(*index_, "n", "99").to_strings(), Strings{});
  EXPECT_EQ(get_ids_count(*index_, "status", "active"), 6u);
  ASSERT_TRUE(mapper_->remove(id_mapping::mapper_testing::uuid(3)).is_ok());
  EXPECT_EQ(get_ids_count(*index_, "status", "active"), 5u);
  EXPECT_EQ(get_ids(*index_, "status", "active").to_strings(),
            uuids_where([&](int i) { return active(i) && i != 3; }));
  // Removing entity 3 does not affect this count, since 3 is odd and never had the tag red.
  EXPECT_EQ(get_ids_intersection_count(*index_, "status", "active", "tags",
                                       "\"red\""),
            3u);  // 6, 12, 18
  EXPECT_EQ(get_ids_intersection_count(*index_, "status", "nobody", "tags",
                                       "red"),
            0u);
  // Plain counts count every posting, mapped or not.
  EXPECT_EQ(get_entity_count_by_type(*index_, " Person "), 12u);
  EXPECT_EQ(get_entity_count_by_type(*index_, "Place"), 8u);
  EXPECT_EQ(get_entity_count_by_type(*index_, "42"), 0u);
  // Still 20 although the mapping of entity 3 is gone, in contrast to get_ids_count, which fell to
  // 5.
  EXPECT_EQ(get_total_entity_count(*index_), 20u);
  ASSERT_OK(index_->clear());
  EXPECT_EQ(get_total_entity_count(*index_), 0u);
}

TEST_F(Filters, MultipleFieldsAndRanges) {
  // The pairs are intersected, and a value keeps its JSON kind: "6" finds entity 20 and 6 finds
  // entity 6. In the row ending in 5, the first pair already matches nothing, so the malformed one
  // is never reached. A pair without a value matches nothing, even though opt exists on five
  // entities.
  const struct {
    std::string pairs;
    Strings expected;
  } cases[] = {
      {"[]", {}},
      {R"([{"field":"status","value":"active"},{"field":"tags","value":"red"}])",
       {U(6), U(12), U(18)}},
      {R"([{"field":"n","value":"6"}])", {U(20)}},
      {R"([{"field":"n","value":6}])", {U(6)}},
      {R"([{"field":"status","value":"x"},5])", {}},
      {R"([{"field":"opt"}])", {}},
  };
  for (const auto& c : cases) {
    auto r = get_ids_for_multiple_fields(*index_, c.pairs);
    ASSERT_TRUE(r.is_ok()) << c.pairs << ": " << r.error().message();
    EXPECT_EQ(r->to_strings(), c.expected) << c.pairs;
  }
  // The last row puts a good pair first. It matches entity 6, so the next pair is reached and its
  // non-string field is an error, unlike the row above that ended early.
  for (const char* bad : {R"([{"value":1}])", R"([5])",
                          R"([{"field":"n","value":6},{"field":1}])"}) {
    auto r = get_ids_for_multiple_fields(*index_, bad);
    ASSERT_FALSE(r.is_ok()) << bad;
    EXPECT_EQ(r.error().message(), "Missing 'field' in pair");
  }
  // "{}" parses as JSON but is not an array of pairs, and it gets the same error prefix as text
  // that does not parse.
  for (const char* bad : {"{}", "nope"}) {
    auto r = get_ids_for_multiple_fields(*index_, bad);
    ASSERT_FALSE(r.is_ok()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("Invalid pairs JSON: "));
  }
  using O = std::optional<std::string>;
  // The two flags say whether the lower and the upper bound are included, in that order. Here 5
  // itself is left out, and the true flag has no effect because there is no upper bound.
  EXPECT_EQ(get_ids_for_range(*index_, "n", O("5"), std::nullopt, false, true)
                .to_strings(),
            uuids_where([](int i) { return i > 5 && i != 20; }));
  EXPECT_EQ(
      get_ids_for_range(*index_, "n", O("5"), O("7"), true, false).to_strings(),
      (Strings{U(5), U(6)}));
  EXPECT_EQ(get_ids_for_range(*index_, "n", O("\"5\""), std::nullopt, false,
                              false)
                .to_strings(),
            Strings{U(20)});
  // With neither bound given, the range covers every value of the field, so the answer is the
  // entities that have opt at all.
  EXPECT_EQ(get_ids_for_range(*index_, "opt", std::nullopt, std::nullopt,
                              false, false)
                .to_strings(),
            uuids_where([](int i) { return i <= 5; }));
}

// Two bounds in one operator object read as one range on a field no entity
// holds two values of; the answer is the intersection of the two ranges.
TEST_F(Filters, TwoBoundsMatchTheIntersectionOfTwoRanges) {
  const std::string minute2 = std::to_string(kT0 + 60000);   // entities 4-6
  const std::string minute4 = std::to_string(kT0 + 180000);  // 10-12
  // Each row gives one operator object and the same bounds split over several allOf elements, and
  // both forms must match the same entities. Bounds of different kinds, such as 3 and "z", leave
  // nothing here because no fixture entity holds both a number and a string in n.
  const struct {
    std::string field, bounds, split;  // split: the same bounds as allOf
    Pred matches;
  } cases[] = {
      {"n", R"("gte":5,"lt":10)", R"({"gte":5}},{"n":{"lt":10})",
       [](int i) { return i >= 5 && i < 10; }},
      {"n", R"("gt":5,"lte":10)", R"({"gt":5}},{"n":{"lte":10})",
       [](int i) { return i > 5 && i <= 10 && i != 20; }},
      {"n", R"("greaterThan":10,"lessThan":5)",
       R"({"gt":10}},{"n":{"lt":5})", [](int) { return false; }},
      {"n", R"("gte":"5","lessEqual":"7")", R"({"gte":"5"}},{"n":{"lte":"7"})",
       [](int i) { return i == 20; }},
      {"n", R"("gte":3,"lt":"z")", R"({"gte":3}},{"n":{"lt":"z"})",
       [](int) { return false; }},
      // A side given twice keeps every bound.
      {"n", R"("gt":1,"gte":3,"lt":6)",
       R"({"gt":1}},{"n":{"gte":3}},{"n":{"lt":6})",
       [](int i) { return i >= 3 && i < 6; }},
      {"n", R"("gte":5,"lt":10,"ne":7)", R"({"gte":5}},{"n":{"lt":10,"ne":7})",
       [](int i) { return i >= 5 && i < 10 && i != 7; }},
      {"ts", "\"gte\":" + minute2 + ",\"lt\":" + minute4,
       "{\"gte\":" + minute2 + "}},{\"ts\":{\"lt\":" + minute4 + "}",
       [](int i) { return i >= 4 && i <= 9; }},
      {"absent", R"("gte":1,"lt":2)", R"({"gte":1}},{"absent":{"lt":2})",
       [](int) { return false; }},
  };
  for (const auto& c : cases) {
    const std::string filter = "{\"" + c.field + "\":{" + c.bounds + "}}";
    // The split text closes and reopens objects itself. For the first row the result is
    // {"allOf":[{"n":{"gte":5}},{"n":{"lt":10}}]}, so a new row has to leave out the first field
    // name and the last closing brace.
    const std::string split =
        "{\"allOf\":[{\"" + c.field + "\":" + c.split + "}]}";
    SCOPED_TRACE(filter);
    EXPECT_EQ(query(filter), uuids_where(c.matches));
    EXPECT_EQ(query(split), uuids_where(c.matches)) << split;
  }
  // The number 5 and the string 5 are one value to the multi-value mark, yet
  // each meets one bound of two kinds.
  ASSERT_TRUE(index_->add_to_index(U(21), R"({"k":[5,"5"]})", std::nullopt)
                  .is_ok());
  ASSERT_FALSE(index_->fields().find("k")->multi_value);
  // The number 5 meets gte 3 and the string "5" meets lt "z", but neither value meets both.
  // Reading the bounds as a single range would lose entity 21 although the field is not marked
  // multi-valued.
  EXPECT_EQ(query(R"({"k":{"gte":3,"lt":"z"}})"), Strings{U(21)});
  // Entity 22 holds 1 and 30: below the range and at or above its end. The
  // field is now multi-valued, and the two ranges still both hold it.
  ASSERT_TRUE(index_->add_to_index(U(22), R"({"n":[1,30]})", std::nullopt)
                  .is_ok());
  EXPECT_TRUE(index_->fields().find("n")->multi_value);
  Strings expected = uuids_where([](int i) { return i >= 5 && i < 10; });
  // 30 meets gte 5 and 1 meets lt 10, so the entity is in both ranges without any value in
  // between. It goes last because it was added after the fixture's entities.
  expected.push_back(U(22));
  EXPECT_EQ(query(R"({"n":{"gte":5,"lt":10}})"), expected);
}

// The single range is read only while the statistics say no entity holds
// two values: statistics claiming so for a field that does hold them give
// the single range, and marking the field restores the intersection.
TEST_F(Filters, TwoBoundsFollowTheMultiValueMark) {
  const uint64_t e1 = *index_->uuid_to_int(U(1)).value();
  const std::string key30 = encode_value_key(ValueKind::kNumber, "30");
  // Written straight to the engine, past add_to_index, so the statistics do not learn that entity
  // 1 now holds both 1 and 30.
  ASSERT_OK(index_->lsm()->insert_one("n", key30, e1));
  std::string stats = *index_->save_field_index("n");
  const size_t values = stats.find("\"values\":{");
  ASSERT_NE(values, std::string::npos);
  // The searched text is 10 characters long, so this lands just inside the opening brace. The
  // trailing comma relies on the object already having entries. JSON reads the escape as the byte
  // 0x0B, which makes the name equal to key30; the range reads then know the key while the
  // multi-value mark stays off.
  stats.insert(values + 10, "\"\\u000bn30\":1,");
  ASSERT_OK(index_->load_field_index("n", stats));
  ASSERT_FALSE(index_->fields().find("n")->multi_value);
  const std::string two = R"({"n":{"gte":5,"lt":10}})";
  const Strings five_to_nine =
      uuids_where([](int i) { return i >= 5 && i < 10; });
  const Strings with_e1 =
      uuids_where([](int i) { return i == 1 || (i >= 5 && i < 10); });
  // As one range from 5 to 10, neither 1 nor 30 qualifies and entity 1 is missing. The allOf form
  // below reads two ranges, finds 30 in the first and 1 in the second, and so includes it.
  EXPECT_EQ(query(two), five_to_nine);
  EXPECT_EQ(query(R"({"allOf":[{"n":{"gte":5}},{"n":{"lt":10}}]})"), with_e1);
  index_->mark_field_multi_value("n");
  EXPECT_EQ(query(two), with_e1);
}

TEST_F(Filters, TextQueriesRankByDistinctWords) {
  // Words of the fixture: the status, the tags and the noun type.
  const auto count = [](int i) {
    // One point for each of the three query words the entity holds. Entity 4 is red and blue and
    // gets 2, entity 3 is only active and gets 1.
    return int(i % 3 == 0) + int(has_tag(i, "red")) + int(has_tag(i, "blue"));
  };
  // Builds the expected JSON in the given order, with the match count taken from count. The caller
  // is responsible for the ranking.
  const auto ranked = [&](const std::vector<int>& order) {
    std::string j = "[";
    for (int i : order)
      j += (j.size() > 1 ? "," : "") + std::string("{\"id\":\"") + U(i) +
           "\",\"matchCount\":" + std::to_string(count(i)) + "}";
    return j + "]";
  };
  std::vector<int> all;
  for (int i = 1; i <= kEntities; ++i)
    if (count(i) > 0) all.push_back(i);
  // The sort must be stable: entities with equal counts keep their ascending order, which is the
  // tie order expected from the index.
  std::stable_sort(all.begin(), all.end(),
                   [&](int a, int b) { return count(a) > count(b); });
  ASSERT_EQ(all.front(), 12);  // the only entity with all three words
  // Case, punctuation and the repeated "red" must make no difference. If repeats counted, the
  // match counts of the red entities would be one too high.
  EXPECT_EQ(text_query(*index_, "ACTIVE, red; Red blue!"), ranked(all));
  for (const char* none : {"", "a", "!? -", "zzzz"})
    EXPECT_EQ(text_query(*index_, none), "[]") << none;
  // Within: the caller's strings, the first of each entity, unmapped
  // strings skipped, no match left out.
  std::string upper12 = U(12);
  // The upper-case spelling comes before the plain one in the list below. The answer must echo
  // this first spelling and drop the second, since both name entity 12.
  std::transform(upper12.begin(), upper12.end(), upper12.begin(), ::toupper);
  auto within = text_query_within(
      *index_, "active red blue",
      {U(1), upper12, U(12), "unknown", U(4), U(4), U(3)});
  ASSERT_TRUE(within.is_ok());
  // Entity 1 is pending and has no tags, so it matches no word and is absent. The rest are ordered
  // by count, 3, 2 and 1, not by their place in the input.
  EXPECT_EQ(*within, "[{\"id\":\"" + upper12 +
                         "\",\"matchCount\":3},{\"id\":\"" + U(4) +
                         "\",\"matchCount\":2},{\"id\":\"" + U(3) +
                         "\",\"matchCount\":1}]");
  auto empty = text_query_within(*index_, "active", {});
  ASSERT_TRUE(empty.is_ok());
  EXPECT_EQ(*empty, "[]");
  // An unmapped int is left out of the whole-index answer.
  ASSERT_TRUE(mapper_->remove(id_mapping::mapper_testing::uuid(12)).is_ok());
  // The earlier assertion made sure that the first element is entity 12, the one whose mapping was
  // just removed.
  all.erase(all.begin());
  EXPECT_EQ(text_query(*index_, "active red blue"), ranked(all));
}

TEST(WordValueKey, NegativeHashKeepsItsSign) {
  // FNV-1a of "" is negative; the key is the typed number of its decimal.
  EXPECT_EQ(word_value_key(""), std::string("\x0Bn-2128831035"));
  EXPECT_EQ(word_value_key("abc"), std::string("\x0Bn" "440920331"));
}

}  // namespace filter_test
}  // namespace
}  // namespace tavrin::metadata_index

namespace tavrin::metadata_index {
namespace {
namespace filter_test {

// The fast read paths against straightforward references, over an index
// whose engine holds its rows in two tables, a frozen memtable and the
// live memtable, with entities changed and removed across those layers (so
// later deletions fold over earlier rows by epoch), stale postings of
// unmapped ints, and a field mixing typed numbers, strings, raw keys,
// several values per entity and time buckets.
class FilterFastPaths : public IndexTestBase {
 protected:
  static constexpr int kCount = 40;

  // Builds version `version` of entity i. The kind of x depends on i alone, so a changed entity
  // keeps its kind, while the value comes from v and moves by 100 per version. Entity 8, for
  // example, goes from -8.5 to -108.5.
  static std::string doc(int i, int version) {
    const int v = i + 100 * version;
    std::string x;
    switch (i % 7) {
      case 0:
        x = std::to_string(v);
        break;
      case 1:
        x = std::to_string(-v) + ".5";
        break;
      case 2:
        x = "\"" + std::to_string(v % 9) + "\"";
        break;
      case 3:
        // Two values 25 apart, such as [3,28] for entity 3, so one entity can sit under two keys
        // and a range result must still hold it once.
        x = "[" + std::to_string(v) + "," + std::to_string(v + 25) + "]";
        break;
      case 4:
        x = std::to_string(1700000000000ull + v * 45000ull);
        break;
      case 5:
        x = i % 2 ? "null" : "true";
        break;
      default:
        // Small numbers from 0 to 10 that several entities share, so some keys have more than one
        // posting.
        x = std::to_string(v % 11);
        break;
    }
    static const char* const kWords[] = {"amber", "birch", "cedar",
                                         "delta", "ember", "fjord"};
    std::string text;
    // The low six bits of v choose the words: v = 5 is binary 101 and gives "amber cedar".
    // Entities thus share words in many combinations and get differing match counts.
    for (int w = 0; w < 6; ++w)
      if ((v >> w) & 1)
        text += std::string(text.empty() ? "" : " ") + kWords[w];
    // k is "b" when v is a multiple of 3. Since 100 leaves remainder 1, a new version can move an
    // entity between the two: entity 5 goes from "a" at v = 5 to "b" at v = 105.
    return "{\"x\":" + x + ",\"k\":\"" + (v % 3 ? "a" : "b") + "\",\"t\":\"" +
           text + "\"}";
  }

  // Calling this again for the same i with another version changes the entity, which is how SetUp
  // spreads old and new rows over several layers.
  void add(int i, int version) {
    auto r = index_->add_to_index(U(i), doc(i, version), std::nullopt);
    ASSERT_TRUE(r.is_ok()) << r.error().message();
  }
  void remove(int i) {
    auto r = index_->remove_from_index(U(i), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.is_ok()) << r.error().message();
  }
  // Turns what the memtable holds into a table kept in memory, then registers it with the engine
  // so that its rows take part in reads. It expects that there was something to flush, so call it
  // after at least one write.
  void flush_to_table() {
    auto out = index_->lsm()->flush();
    ASSERT_OK(out);
    ASSERT_TRUE(out->has_value());
    auto reader = lsm::LsmSstableReader::open(
        std::make_shared<const std::vector<uint8_t>>((**out).table), false,
        "<buffer>");
    ASSERT_OK(reader);
    index_->lsm()->register_sstable(*reader);
  }

  // The order of steps decides which layer holds what. The first table has 1-15, the second
  // removes 3 and 4 and changes 5, 6 and 8, the frozen memtable has 16-30 and removes 7, and the
  // live one has 31-40, changes 2 and 16 and removes 31. That leaves 36 live entities.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_index(lsm::LsmEngine::create(
        MetadataIndex::own_engine_config(IdSpace::kU32), {})));
    for (int i = 1; i <= 15; ++i) add(i, 0);
    flush_to_table();
    // Must be read before entity 4 is removed, while its uuid still maps to an int. The stale
    // posting at the end of SetUp needs it.
    removed_int_ = *index_->uuid_to_int(U(4)).value();
    for (int i : {3, 4}) remove(i);
    for (int i : {5, 6, 8}) add(i, 1);
    flush_to_table();
    for (int i = 16; i <= 30; ++i) add(i, 0);
    remove(7);
    ASSERT_OK(index_->lsm()->freeze_for_flush(dir_.file("frozen.sst")));
    for (int i = 31; i <= kCount; ++i) add(i, 0);
    // Entity 2 was first written to the oldest table and 16 to the frozen memtable, so these
    // changes in the live memtable must override rows in both.
    for (int i : {2, 16}) add(i, 2);
    remove(31);
    // Stale postings: an int never mapped, and the int of a removed entity.
    ASSERT_OK(index_->lsm()->insert_one("k",
                                        "\x0B"
                                        "sa",
                                        5000));
    ASSERT_OK(index_->lsm()->insert_one("x",
                                        "\x0B"
                                        "n7",
                                        5000));
    ASSERT_OK(index_->lsm()->insert_one("k",
                                        "\x0B"
                                        "sb",
                                        removed_int_));
  }

  // range_postings as the index defines it: each known key compared with
  // the bounds, then read on its own.
  PostingList reference_range(std::string_view field,
                              const std::optional<std::string>& lo,
                              const std::optional<std::string>& hi, bool lo_in,
                              bool hi_in, const LsmSnapshot& snapshot) {
    // Serves as the slow model for range_postings. It walks the keys named in the field's
    // statistics and drops those that are incomparable with a bound, so a number range passes over
    // string keys. Unmapped ints stay in, since both sides are compared as raw postings.
    PostingList out(IdSpace::kU32);
    const MetadataFieldIndex* stats = index_->fields().find(field);
    if (stats == nullptr) return out;
    for (const auto& [key, count] : stats->values) {
      if (lo) {
        const KeyOrder c = compare_value_keys(key, *lo);
        if (c == KeyOrder::kLess || c == KeyOrder::kIncomparable ||
            (c == KeyOrder::kEqual && !lo_in))
          continue;
      }
      if (hi) {
        const KeyOrder c = compare_value_keys(key, *hi);
        if (c == KeyOrder::kGreater || c == KeyOrder::kIncomparable ||
            (c == KeyOrder::kEqual && !hi_in))
          continue;
      }
      auto l = snapshot.read_posting_list(field, key);
      EXPECT_TRUE(l.is_ok());
      // A union, because an entity with two values in the range shows up under two keys.
      if (l) EXPECT_TRUE(out.union_assign(*l).is_ok());
    }
    return out;
  }

  uint64_t removed_int_ = 0;  // entity 4's int
};

TEST_F(FilterFastPaths, RangesMatchTheKeyByKeyReference) {
  auto key = [&](const char* json) {
    return value_key_from_text(*index_, "x", json);
  };
  using Bound = std::optional<std::string>;
  const Bound none;
  // Besides plain ranges, the rows cover a missing bound on either side or both, bounds in the
  // wrong order, a range of one value, and bounds of different kinds, where the result must still
  // equal the reference.
  const struct {
    Bound lo, hi;
  } bounds[] = {
      {key("10"), none},          {none, key("10")},
      {key("-20"), key("30")},    {key("30"), key("-20")},
      {key("5"), key("5")},       {key("1700000000000"), key("1700001000000")},
      {key("\"3\""), none},       {none, key("\"5\"")},
      {key("null"), none},        {key("[7]"), key("[40]")},
      {key("true"), key("true")}, {key("4"), key("\"8\"")},
      {key("[2]"), none},         {none, none},
  };
  auto snapshot = take_index_snapshot(*index_);
  for (const auto& b : bounds)
    for (int inclusion = 0; inclusion < 4; ++inclusion) {
      // Bit 0 of the counter includes the lower bound and bit 1 the upper, so the values 0 to 3
      // cover all four combinations.
      const bool lo_in = inclusion & 1, hi_in = inclusion & 2;
      GuardedRead fast =
          range_postings(*index_, "x", b.lo, b.hi, lo_in, hi_in, *snapshot);
      EXPECT_FALSE(fast.failure);
      EXPECT_EQ(
          fast.list.to_vector(),
          reference_range("x", b.lo, b.hi, lo_in, hi_in, *snapshot).to_vector())
          << (b.lo ? *b.lo : "-") << " .. " << (b.hi ? *b.hi : "-") << " "
          << inclusion;
    }
  // The number order follows adds and removals of keys.
  const Bound lo = key("900"), hi = key("1000");
  EXPECT_TRUE(range_postings(*index_, "x", lo, hi, true, true, *snapshot)
                  .list.is_empty());
  // 14 % 7 is 0, so x is the plain number 14 + 900 = 914, the one value between the bounds 900 and
  // 1000. The first snapshot predates this write, so a new one is taken to see it.
  add(14, 9);  // x = 914
  auto later = take_index_snapshot(*index_);
  EXPECT_EQ(
      range_postings(*index_, "x", lo, hi, true, true, *later).list.to_vector(),
      std::vector<uint64_t>{*index_->uuid_to_int(U(14)).value()});
  // Back to x = 14, so the key 914 loses its only entity and the range must be empty again.
  add(14, 0);
  auto last = take_index_snapshot(*index_);
  EXPECT_TRUE(
      range_postings(*index_, "x", lo, hi, true, true, *last).list.is_empty());
}

TEST_F(FilterFastPaths, StringRangesMatchTheKeyByKeyReference) {
  // Date-times beside the field's string, raw and number keys.
  const char* const times[] = {"2024-01-15T10:30:45Z", "2024-01-15T23:59:59Z",
                               "2024-01-16T00:00:00Z", "1999-12-31T23:59:00Z",
                               "2024-01-15T10:30:10.5+02:00"};
  // Entities 41 to 45 lie beyond kCount, so these rows join the existing values of x without
  // replacing any.
  for (int k = 0; k < 5; ++k) {
    auto r = index_->add_to_index(
        U(41 + k), std::string("{\"x\":\"") + times[k] + "\"}", std::nullopt);
    ASSERT_TRUE(r.is_ok()) << r.error().message();
  }
  auto key = [&](const char* json) {
    return value_key_from_text(*index_, "x", json);
  };
  using Bound = std::optional<std::string>;
  const Bound none;
  const struct {
    Bound lo, hi;
  } bounds[] = {
      {key("\"2024-01-15T00:00:00Z\""), key("\"2024-01-16T00:00:00Z\"")},
      {key("\"2024-01-15T10:30:00Z\""), key("\"2024-01-15T10:30:00Z\"")},
      {key("\"2024-01-16T00:00:00Z\""), key("\"2024-01-15T00:00:00Z\"")},
      {key("\"1999-01-01T00:00:00Z\""), none},
      {none, key("\"2024-01-15T10:31:00Z\"")},
      {key("\"2\""), key("\"7\"")},
      {key("\"\""), key("\"__z\"")},
      {key("\"946684800000\""), key("\"9\"")},
  };
  // Taken after the date-times are added, so that the reads below see them.
  auto snapshot = take_index_snapshot(*index_);
  for (const auto& b : bounds)
    for (int inclusion = 0; inclusion < 4; ++inclusion) {
      const bool lo_in = inclusion & 1, hi_in = inclusion & 2;
      GuardedRead fast =
          range_postings(*index_, "x", b.lo, b.hi, lo_in, hi_in, *snapshot);
      EXPECT_FALSE(fast.failure);
      EXPECT_EQ(
          fast.list.to_vector(),
          reference_range("x", b.lo, b.hi, lo_in, hi_in, *snapshot).to_vector())
          << (b.lo ? *b.lo : "-") << " .. " << (b.hi ? *b.hi : "-") << " "
          << inclusion;
    }
  // A day of date-times: the three of 2024-01-15.
  EXPECT_EQ(range_postings(*index_, "x", bounds[0].lo, bounds[0].hi, true,
                           false, *snapshot)
                .list.len(),
            3u);
}

TEST_F(FilterFastPaths, NegationsMatchTheLiveUniverseReference) {
  // Each filter has a part that needs the live universe: a negated operator, an absence test or an
  // empty hasAll. Some mix it with positive parts, so the tests also cover unions and
  // intersections of the two.
  const char* const filters[] = {
      R"({"k":{"ne":"a"}})",
      R"({"x":{"noneOf":[7,"7",null]}})",
      R"({"anyOf":[{"k":"a"},{"x":{"ne":7}}]})",
      R"({"anyOf":[{"k":"b"},{"x":{"exists":false}}],"t":{"missing":false}})",
      R"({"k":{"hasAll":[]},"x":{"gte":0}})",
      R"({"allOf":[{"k":{"excludes":"b"}},{"x":{"lt":1700000000000}}]})",
  };
  // The pages cover no limit, a limit alone, an offset within the result, a limit of 0, and a
  // limit and offset large enough to reach the end.
  const struct {
    std::optional<uint32_t> limit, offset;
  } pages[] = {{std::nullopt, std::nullopt},
               {5, std::nullopt},
               {4, 3},
               {0, 2},
               {100, 30}};
  for (const char* f : filters)
    for (const auto& page : pages) {
      // The reference: the live universe built first, then one lookup per
      // result int for the page.
      auto doc = codecs::JsonDocument::parse(f);
      ASSERT_TRUE(doc.is_ok());
      PostingList live(IdSpace::kU32);
      ASSERT_TRUE(live.add_many(index_->id_mapper().live_ints()).is_ok());
      auto snapshot = take_index_snapshot(*index_);
      // The reference gets the live universe as an explicit argument, while get_ids_for_filter
      // below is given none and has to work it out itself.
      auto expected_set = evaluate_filter(*index_, *doc, 0, &live, *snapshot);
      ASSERT_OK(expected_set);
      const int64_t before = index_->filter_ids_resolved();
      durable::UuidTextList expected_page;
      // The offset is passed on only when there is a limit, matching the rule that an offset
      // without a limit is not used.
      resolve_uuid_page(
          *index_, *expected_set, page.limit ? page.offset.value_or(0) : 0,
          page.limit ? std::optional<uint64_t>(*page.limit) : std::nullopt,
          expected_page);
      const Strings expected = expected_page.to_strings();
      const int64_t expected_lookups = index_->filter_ids_resolved() - before;

      auto got =
          get_ids_for_filter(*index_, f, std::nullopt, page.limit, page.offset);
      ASSERT_OK(got);
      EXPECT_EQ(got->to_strings(), expected) << f;
      // The counter now holds the lookups of both runs. Taking away those of the reference leaves
      // those of get_ids_for_filter, which must be the same number: equal results at a higher
      // lookup cost would fail.
      EXPECT_EQ(index_->filter_ids_resolved() - before - expected_lookups,
                expected_lookups)
          << f;
    }
}

TEST_F(FilterFastPaths, TextQueriesMatchTheCountingReference) {
  auto reference = [&](std::string_view query) {
    auto snapshot = take_index_snapshot(*index_);
    // Ordered by int, so together with the stable sort below, rows with equal counts come out in
    // ascending int order.
    std::map<uint64_t, uint32_t> counts;
    for (const std::string& w : tokenize_words(query)) {
      GuardedRead r = read_value_postings_guarded(*snapshot, kWordsField,
                                                  word_value_key(w));
      for (uint64_t n : r.list) ++counts[n];
    }
    std::vector<std::pair<uint64_t, uint32_t>> rows(counts.begin(),
                                                    counts.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [](auto& a, auto& b) { return a.second > b.second; });
    std::string out = "[";
    for (const auto& [n, c] : rows)
      if (auto uuid = index_->id_mapper().get_uuid(n))
        out += std::string(out.size() > 1 ? "," : "") + "{\"id\":\"" + *uuid +
               "\",\"matchCount\":" + std::to_string(c) + "}";
    return out + "]";
  };
  // Entity 5000's stale words would be skipped; the last query has more
  // words than the per-count sets serve.
  ASSERT_OK(
      index_->lsm()->insert_one(kWordsField, word_value_key("amber"), 5000));
  std::string many = "amber birch cedar delta ember fjord";
  // Adds fillera to fillern, 14 words that no entity holds. The query grows to 20 words while the
  // expected counts stay those of the first six.
  for (int w = 0; w < 14; ++w) many += " filler" + std::string(1, 'a' + w);
  // The braced list needs a single element type, and the literals are const char*, so the built
  // string is passed as c_str() as well.
  for (const std::string q :
       {"amber", "birch CEDAR birch", "amber birch cedar delta ember fjord",
        "fjord zzz", many.c_str()})
    EXPECT_EQ(text_query(*index_, q), reference(q)) << q;
}

}  // namespace filter_test
}  // namespace
}  // namespace tavrin::metadata_index
