/*
 * Pins the JSON in which the engine saves its groups, miss counts and source generation, and what
 * happens when such text is read back. Restoring has three outcomes: the whole document is refused
 * and nothing changes, single aggregates are discarded while the others are adopted, or the text
 * is read as the older form without an envelope. restore_state tells these apart in a report,
 * whereas restore_state_strict turns a whole refusal into an error status. Tests first give the
 * engine state of its own, so that a wrongly kept or lost part becomes visible.
 */
#include "aggregation/state/aggregation_state_format.h"

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "test_util.h"

namespace tavrin::aggregation {
namespace {
namespace aggregation_state_format_test {

using testing::EngineDriver;

TEST(AggregationState, FreshEngineEnvelope) {
  EngineDriver d;
  EXPECT_EQ(d.engine().serialize_state(),
            R"({"_fmt":1,"aggregates":{},"groupKeyMisses":{},"stamp":{"family":"qel-aggregation",)"
            R"("members":{"invariants":{"aggregates":0,"groups":0},"mode":"rollup"},"sourceGeneration":null}})");
  // A defined aggregate without groups is saved too, as an empty array, and is counted in the
  // stamp.
  ASSERT_OK(d.engine().define_aggregate(R"({"name":"a","groupBy":[],"metrics":{}})"));
  EXPECT_EQ(d.engine().serialize_state(),
            R"({"_fmt":1,"aggregates":{"a":[]},"groupKeyMisses":{},"stamp":{"family":"qel-aggregation",)"
            R"("members":{"invariants":{"aggregates":1,"groups":0},"mode":"rollup"},"sourceGeneration":null}})");
}

// Names are defined as z, then b, so the sorted order in the report differs from the order of
// definition.
TEST(AggregationState, RoundTripIntoAFreshEngine) {
  EngineDriver a;
  ASSERT_OK(a.engine().define_aggregate(
      R"({"name":"z","groupBy":["k"],"metrics":{"n":{"op":"count"},"x":{"op":"max","field":"x"}}})"));
  ASSERT_OK(a.engine().define_aggregate(R"({"name":"b","groupBy":[],"metrics":{}})"));
  // Makes two groups: the first and third entity share k = 1, and the second has a text as its
  // key.
  for (const char* e : {R"({"k":1,"x":2.5})", R"({"k":"two","x":-1})", R"({"k":1,"x":9})"})
    ASSERT_OK(a.update("z", e, "add"));
  // Leaves one miss, so that the counter section of the envelope is not empty either.
  ASSERT_OK(a.update("z", R"({"k":3})", "delete"));
  const uint64_t gen[] = {42};
  ASSERT_OK(a.engine().set_source_generation(false, gen));
  const std::string envelope = a.engine().serialize_state();

  EngineDriver b;
  RestoreReport report = b.engine().restore_state(envelope);
  // Aggregates are restored although the new engine has no definition for them.
  EXPECT_EQ(restore_report_json(report),
            R"({"discarded":[],"format":"envelope-v1","restored":["b","z"],"sourceGeneration":42})");
  // Saving again must give the same bytes, which covers group order, number forms and timestamps
  // at once.
  EXPECT_EQ(b.engine().serialize_state(), envelope);
  EXPECT_EQ(b.engine().group_key_misses("z"), 1u);
  EXPECT_EQ(b.engine().watermark(), 42u);
  // Restored groups answer queries only once the aggregate is defined.
  auto q = b.engine().query_aggregate("[]", R"({"name":"z"})");
  ASSERT_FALSE(q.is_ok());
  EXPECT_EQ(q.error().message(), "Aggregate 'z' not defined");
}

// The engine starts with one group, one miss and generation 7, so that a refused document which
// had already cleared or replaced some of it would change the saved text.
TEST(AggregationState, DocumentsRefusedWholeChangeNothing) {
  EngineDriver d;
  auto& e = d.engine();
  ASSERT_OK(e.define_aggregate(R"({"name":"a","groupBy":["k"],"metrics":{"n":{"op":"count"}}})"));
  ASSERT_OK(d.update("a", R"({"k":1})", "add"));
  ASSERT_OK(d.update("a", R"({"k":2})", "delete"));
  const uint64_t gen[] = {7};
  ASSERT_OK(e.set_source_generation(false, gen));
  const std::string before = e.serialize_state();
  // A valid stamp for the last two cases, which are meant to fail on "aggregates" and not on the
  // stamp.
  const std::string stamp = R"("stamp":{"family":"qel-aggregation"})";
  // The format 2 case has no stamp and still reports the format, so the format is checked before
  // the family. A family that is not a text counts as missing.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "state blob is not a JSON object"},
      {"5", "state blob is not a JSON object"},
      {R"({"_fmt":2,"aggregates":{}})",
       "state envelope format 2 is unknown to this engine (understands 1) — "
       "refusing to guess at its contents"},
      {R"({"_fmt":1,"aggregates":{},"stamp":{"family":"other"}})",
       "state envelope stamp family is 'other' — expected 'qel-aggregation'; "
       "adopting another family's state would serve wrong answers"},
      {R"({"_fmt":1,"aggregates":{}})",
       "state envelope stamp family is missing — expected 'qel-aggregation'; "
       "adopting another family's state would serve wrong answers"},
      {R"({"_fmt":1,"aggregates":{},"stamp":{"family":5}})",
       "state envelope stamp family is missing — expected 'qel-aggregation'; "
       "adopting another family's state would serve wrong answers"},
      {R"({"_fmt":1,)" + stamp + "}", "state envelope has no 'aggregates' object"},
      {R"({"_fmt":1,"aggregates":[],)" + stamp + "}",
       "state envelope has no 'aggregates' object"},
  };
  for (const auto& [text, reason] : cases) {
    RestoreReport report = e.restore_state(text);
    // The reason is pasted into the expected JSON unescaped, so it must not contain double quotes.
    // The delimiter x is needed because the text holds )" after (all, which would end a plain raw
    // string early.
    EXPECT_EQ(restore_report_json(report),
              R"({"discarded":[{"reason":")" + reason +
                  R"x(","scope":"(all)"}],"format":"discarded","restored":[],"sourceGeneration":null})x")
        << text;
    // The strict call must refuse the same text for the same reason; the comparison after it
    // covers both calls.
    EXPECT_EQ(e.restore_state_strict(text).message(),
              "Invalid state JSON: " + reason);
    EXPECT_EQ(e.serialize_state(), before) << text;
  }
  // The parser's own wording follows the prefix, which is why this text is not in the table.
  RestoreReport not_json = e.restore_state("{");
  ASSERT_EQ(not_json.discarded.size(), 1u);
  EXPECT_TRUE(not_json.discarded[0].second.starts_with(
      "state blob is not valid JSON: "));
  EXPECT_TRUE(e.restore_state_strict("{").message().starts_with(
      "Invalid state JSON: state blob is not valid JSON: "));
  EXPECT_EQ(e.serialize_state(), before);
}

// A bad aggregate costs only itself: the others are adopted and the document still counts as an
// envelope. Miss counts are judged entry by entry in the same way.
TEST(AggregationState, PerAggregateDiscardsAndCounters) {
  EngineDriver d;
  auto& e = d.engine();
  ASSERT_OK(e.define_aggregate(R"({"name":"keep","groupBy":[],"metrics":{"n":{"op":"count"}}})"));
  ASSERT_OK(d.update("keep", R"({})", "add"));
  ASSERT_OK(d.update("keep", R"({})", "add"));
  const uint64_t gen[] = {7};
  ASSERT_OK(e.set_source_generation(false, gen));
  // "keep" is a number where an array of groups belongs, while "new" is valid. Of the counters,
  // just the positive integers 7 and 3 are taken over.
  EXPECT_EQ(e.restore_state(R"({"_fmt":1,"stamp":{"family":"qel-aggregation","sourceGeneration":3},
      "aggregates":{"keep":5,"new":[]},
      "groupKeyMisses":{"a":0,"b":-1,"c":2.5,"d":"9","keep":7,"e":3}})")
                .format,
            "envelope-v1");
  // "keep" was discarded: its groups stay; the source generation is cleared.
  EXPECT_EQ(e.groups("keep")->size(), 1u);
  EXPECT_TRUE(e.groups("new"));
  EXPECT_FALSE(e.watermark());
  // The counter is adopted although the groups of "keep" were discarded, and "e" gets one without
  // being an aggregate in the document.
  EXPECT_EQ(e.group_key_misses("keep"), 7u);
  EXPECT_EQ(e.group_key_misses("e"), 3u);
  for (const char* skipped : {"a", "b", "c", "d"})
    EXPECT_EQ(e.group_key_misses(skipped), 0u);
  // The stamp says 3 but the report says null: after a discard the groups no longer match that
  // generation as a whole. Compare the round trip, where nothing is discarded and 42 is kept.
  RestoreReport r = e.restore_state(
      R"({"_fmt":1,"stamp":{"family":"qel-aggregation","sourceGeneration":3},"aggregates":{"x":5,"y":[]}})");
  EXPECT_EQ(restore_report_json(r),
            R"({"discarded":[{"reason":"State must be a JSON array of groups","scope":"x"}],)"
            R"("format":"envelope-v1","restored":["y"],"sourceGeneration":null})");

  // Negative, fractional and quoted generations do not refuse the document; they leave the engine
  // without one.
  for (const char* g : {"-1", "1.5", "\"3\""}) {
    // Set anew on each pass, because the restore before it cleared the value and the check would
    // otherwise pass without proving anything.
    ASSERT_OK(e.set_source_generation(false, gen));
    ASSERT_OK(e.restore_state_strict(
        std::string(R"({"_fmt":1,"aggregates":{},"stamp":{"family":"qel-aggregation","sourceGeneration":)") +
        g + "}}"));
    EXPECT_FALSE(e.watermark()) << g;
  }
}

TEST(AggregationState, LegacyForms) {
  EngineDriver d;
  auto& e = d.engine();
  const uint64_t gen[] = {7};
  // Gives the engine a generation, so that the check after the empty document shows it being
  // cleared.
  ASSERT_OK(e.set_source_generation(false, gen));
  RestoreReport empty = e.restore_state("{}");
  EXPECT_EQ(restore_report_json(empty),
            R"({"discarded":[],"format":"legacy","restored":[],"sourceGeneration":null})");
  EXPECT_FALSE(e.watermark());
  // A quoted "1" is not a format number, so each top-level key is taken as the name of an
  // aggregate. The four envelope keys are then discarded for not being arrays, and g is restored.
  RestoreReport quoted = e.restore_state(
      R"({"_fmt":"1","aggregates":{},"groupKeyMisses":{},"stamp":{},"g":[]})");
  EXPECT_EQ(quoted.format, "legacy");
  EXPECT_EQ(quoted.restored, std::vector<std::string>{"g"});
  ASSERT_EQ(quoted.discarded.size(), 4u);
  for (const auto& [scope, reason] : quoted.discarded)
    EXPECT_EQ(reason, "State must be a JSON array of groups") << scope;
  EXPECT_EQ(quoted.discarded[0].first, "_fmt");
  // Neither 1.0 nor -1 counts as a format number, so both read as the older form, unlike the
  // integer 2, which is refused as an unknown format.
  EXPECT_EQ(e.restore_state(R"({"_fmt":1.0})").format, "legacy");
  EXPECT_EQ(e.restore_state(R"({"_fmt":-1})").format, "legacy");
}

}  // namespace aggregation_state_format_test
}  // namespace
}  // namespace tavrin::aggregation
