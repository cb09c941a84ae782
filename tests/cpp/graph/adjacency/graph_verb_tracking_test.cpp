/*
 * Drives adds, removals, tracking calls and clears through a GraphAdjacencyIndex and checks what
 * each one changes: trees, type and subtype counts, type unions, id mapping, endpoints and the
 * generation counter. Most cases open a fresh index with in_memory, act on it, then read state
 * back through serving() or the open shadow. The first id added to a fresh index gets verb int 0,
 * so checks name 0 directly. One case works below the index, on GraphGeneration itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_verb_tracking_test {

// Both types lie below the limit of 127 that track_verb_id_full enforces. They differ so that a
// count or union entry landing under the wrong type shows up.
constexpr uint32_t kRelatedTo = 3;
constexpr uint32_t kOtherType = 7;

// Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function with a
// result.
std::unique_ptr<GraphAdjacencyIndex> in_memory(GraphAdjacencyOptions o = {}) {
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(), o);
  EXPECT_TRUE(index.is_ok());
  return std::move(*index);
}

// Passes generation 1 on each call, so tests here vary only id, endpoints, type and subtype. A
// failed add is reported with its message and yields a default outcome.
AddVerbOutcome add(GraphAdjacencyIndex& index, std::string_view id,
                   uint64_t source, uint64_t target, uint32_t type = kRelatedTo,
                   std::string_view subtype = "") {
  auto r = index.add_verb(id, source, target, type, subtype, 1);
  EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().message());
  return r.is_ok() ? *r : AddVerbOutcome{};
}

// A key without an entry reads as an empty list, so this helper cannot tell an absent key from an
// empty one.
std::vector<uint64_t> source_values(const GraphAdjacencyIndex& index,
                                    uint64_t key) {
  return index.serving().source().get(key).value_or(std::vector<uint64_t>{});
}

TEST(GraphVerbTracking, RepeatedAddKeepsIntCountsOnceAndAddsNoEntries) {
  GraphAdjacencyOptions o;
  // With a threshold of 1 the first add already fills the memtable and sets the flags. The add
  // does not flush by itself: the entry is still counted in the memtable below.
  o.mem_table_threshold = 1;
  auto index = in_memory(o);
  AddVerbOutcome first = add(*index, "v", 1, 2);
  AddVerbOutcome second = add(*index, "v", 1, 2);
  EXPECT_EQ(first.verb_int, second.verb_int);
  EXPECT_TRUE(first.flags.source && first.flags.verbs_target);
  EXPECT_TRUE(second.flags.source);  // the count reached by the first add
  EXPECT_EQ(index->serving().membership().type_count(kRelatedTo), 1u);
  EXPECT_EQ(index->serving().source().memtable_count(), 1u);
  // The generation moves on every add, even the repeat that changed no count or entry.
  EXPECT_EQ(index->current_generation(), 2u);
}

TEST(GraphVerbTracking, ReAddWithOtherTargetOrTypeKeepsBoth) {
  auto index = in_memory();
  add(*index, "v", 1, 2, kRelatedTo);
  // The same id with a new target and type overwrites the endpoints record, while the source tree
  // for node 1 gains 9 beside 2.
  add(*index, "v", 1, 9, kOtherType);
  auto endpoints = index->verb_endpoints("v");
  ASSERT_TRUE(endpoints.is_ok());
  ASSERT_TRUE(endpoints->has_value());
  EXPECT_EQ(**endpoints, (VerbEndpoints{1, 9, kOtherType}));
  EXPECT_EQ(source_values(*index, 1), (std::vector<uint64_t>{2, 9}));
  const VerbMembership& m = index->serving().membership();
  // The type count moves only when the verb was not tracked yet, but the union of each type named
  // takes the verb. Counts and unions can therefore disagree after a re-add.
  EXPECT_EQ(m.type_count(kRelatedTo), 1u);
  EXPECT_EQ(m.type_count(kOtherType), 0u);  // not counted again
  EXPECT_TRUE(m.type_union(kRelatedTo).contains(0));
  EXPECT_TRUE(m.type_union(kOtherType).contains(0));
  EXPECT_EQ(index->verb_id_count(), 1u);
}

TEST(GraphVerbTracking, RemovalsTouchMembershipAndEndpointsOnly) {
  auto index = in_memory();
  add(*index, "v", 1, 2, kRelatedTo, "sub");
  // Removing an unknown id succeeds and assigns no int, yet still advances the generation from 1
  // to 2.
  ASSERT_OK(index->remove_verb("never-added", kRelatedTo, "", 1));
  EXPECT_EQ(index->current_generation(), 2u);
  EXPECT_EQ(index->verb_id_count(), 1u);

  // Another type than the add named: that type's count (already 0) stays,
  // the verb leaves the tracked set, the first type's union keeps it.
  ASSERT_OK(index->remove_verb("v", kOtherType, "", 1));
  const VerbMembership& m = index->serving().membership();
  EXPECT_FALSE(m.all_verbs().contains(0));
  EXPECT_EQ(m.type_count(kRelatedTo), 1u);
  EXPECT_TRUE(m.type_union(kRelatedTo).contains(0));
  EXPECT_EQ(index->verb_endpoints_count(), 0u);
  // The tree entry 1 -> 2 and the id's int outlive the removal, so a tree entry alone does not
  // prove that a verb is live.
  EXPECT_EQ(source_values(*index, 1), (std::vector<uint64_t>{2}));
  EXPECT_EQ(*index->verb_ids()->lookup("v"), std::optional<uint64_t>(0));
}

TEST(GraphVerbTracking, RemoveByIdOnlyFindsTypeAndSubtype) {
  struct Case {
    const char* name;
    bool track_only;  // trackVerbIdFull instead of an add: no endpoints
  } cases[] = {{"from endpoints", false}, {"from type unions", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = in_memory();
    if (c.track_only)
      ASSERT_OK(index->track_verb_id_full("v", kOtherType, "sub"));
    else
      add(*index, "v", 1, 2, kOtherType, "sub");
    auto untracked = index->remove_verb_by_id_only("unknown", 1);
    ASSERT_TRUE(untracked.is_ok());
    EXPECT_FALSE(*untracked);
    // Read after the unknown id's removal, so the +1 below measures the successful removal alone.
    const uint64_t before = index->current_generation();
    auto removed = index->remove_verb_by_id_only("v", 1);
    ASSERT_TRUE(removed.is_ok());
    EXPECT_TRUE(*removed);
    const VerbMembership& m = index->serving().membership();
    EXPECT_EQ(m.type_count(kOtherType), 0u);
    EXPECT_TRUE(m.subtype_buckets(kOtherType).empty());
    EXPECT_EQ(index->current_generation(), before + 1);
    // The verb is no longer tracked, so the second call answers false and leaves the generation
    // alone, unlike remove_verb, which advances it even for an unknown id.
    auto again = index->remove_verb_by_id_only("v", 1);
    ASSERT_TRUE(again.is_ok());
    EXPECT_FALSE(*again);
    EXPECT_EQ(index->current_generation(), before + 1);
  }
}

TEST(GraphVerbTracking, TrackingCountsEveryCallAndWritesNoEntries) {
  auto index = in_memory();
  ASSERT_OK(index->track_verb_id("v", kRelatedTo));
  ASSERT_OK(index->track_verb_id("v", kRelatedTo));
  ASSERT_OK(index->track_verb_id_full("v", kRelatedTo, "s"));
  ASSERT_OK(index->track_verb_id_full("v", kRelatedTo, "s"));
  const VerbMembership& m = index->serving().membership();
  // Two plain and two full calls on one id give 4, where repeated adds would leave the count at 1.
  // Only the full calls carry a subtype, hence 2 for "s".
  EXPECT_EQ(m.type_count(kRelatedTo), 4u);
  EXPECT_EQ(m.subtype_counts(kRelatedTo).at("s"), 2u);
  EXPECT_TRUE(index->mem_table_is_empty("source"));
  EXPECT_EQ(index->verb_endpoints_count(), 0u);
  EXPECT_EQ(index->current_generation(), 4u);

  // The highest valid type is 126. The refusal comes before the generation moves, which stays at
  // 4.
  Status refused = index->track_verb_id_full("v", kVerbTypeCount, "");
  EXPECT_EQ(refused.message(),
            "trackVerbIdFull: verb_type_index 127 out of range (< 127)");
  EXPECT_EQ(index->current_generation(), 4u);
}

TEST(GraphVerbTracking, UntrackedIdsInInputOrderWithRepeats) {
  auto index = in_memory();
  add(*index, "a", 1, 2);
  ASSERT_OK(index->track_verb_id("b", kRelatedTo));
  ASSERT_OK(index->remove_verb("b", kRelatedTo, "", 1));
  const std::vector<std::string> ids = {"a", "x", "b", "x", "a"};
  auto untracked = index->untracked_verb_ids(ids);
  ASSERT_TRUE(untracked.is_ok());
  // The results are positions in the input: "x" at 1 and 3 was never assigned an int, and "b" at 2
  // has one but left the tracked set. "a" at 0 and 4 is tracked and left out.
  EXPECT_EQ(*untracked, (std::vector<size_t>{1, 2, 3}));
  EXPECT_EQ(*index->verb_ids()->lookup("x"), std::nullopt);  // not assigned
}

TEST(GraphVerbTracking, ClearKeepsEndpointsSubtypesAndTrees) {
  auto index = in_memory();
  add(*index, "v", 1, 2, kOtherType, "sub");
  index->clear_verb_tracking();
  EXPECT_EQ(index->verb_id_count(), 0u);
  EXPECT_EQ(*index->verb_endpoints("v"), std::nullopt);
  // After a clear the plain read finds nothing, but the as-of read at kCurrentGeneration still
  // returns the stored endpoints. The two are not interchangeable.
  auto now = index->verb_endpoints_at_generation("v", kCurrentGeneration);
  ASSERT_TRUE(now.is_ok());
  EXPECT_EQ(*now, (VerbEndpoints{1, 2, kOtherType}));
  EXPECT_EQ(index->serving().membership().subtype_counts(kOtherType).at("sub"),
            1u);
  EXPECT_EQ(source_values(*index, 1), (std::vector<uint64_t>{2}));
  // One step for the add and one for the clear.
  EXPECT_EQ(index->current_generation(), 2u);
}

TEST(GraphVerbTracking, AsOfReadsOfTheInMemoryBacking) {
  auto index = in_memory();
  add(*index, "v", 1, 2);
  // The in-memory backing keeps no versions, so a numbered generation is an error rather than a
  // current answer passed off as an old one. The rfind(prefix, 0) == 0 form tests how the message
  // starts.
  auto unversioned = index->verb_endpoints_at_generation("v", 5);
  ASSERT_FALSE(unversioned.is_ok());
  EXPECT_EQ(unversioned.error().message().rfind("verb-endpoints store: ", 0),
            0u);
  auto before_any = index->verb_endpoints_at_generation("v", std::nullopt);
  ASSERT_TRUE(before_any.is_ok());
  EXPECT_EQ(*before_any, std::nullopt);
  auto unknown = index->verb_endpoints_at_generation("w", kCurrentGeneration);
  ASSERT_TRUE(unknown.is_ok());
  EXPECT_EQ(*unknown, std::nullopt);
  // Int 0 belongs to "v", yet this backing returns no id for it. The result still has one slot per
  // input int.
  EXPECT_EQ(
      index->verb_ints_to_uuids(std::vector<uint64_t>{0, 1}),
      (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST(GraphVerbTracking, OpenShadowTakesAddsAndRemovals) {
  auto index = in_memory();
  // The shadow must be open before the add, since the checks below look for that write in the
  // shadow itself.
  ASSERT_TRUE(index->begin_shadow_generation().is_ok());
  AddVerbOutcome added = add(*index, "v", 1, 2, kRelatedTo, "s");
  GraphGeneration* shadow = index->shadow();
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->source().get(1), (std::vector<uint64_t>{2}));
  // This tree is keyed by target: node 2 lists the verb int paired with its source, 1.
  EXPECT_EQ(shadow->verbs_target().get(2),
            (std::vector<VerbPair>{{added.verb_int, 1}}));
  EXPECT_TRUE(shadow->membership().all_verbs().contains(added.verb_int));
  ASSERT_OK(index->remove_verb("v", kRelatedTo, "s", 1));
  EXPECT_FALSE(shadow->membership().all_verbs().contains(added.verb_int));
  // No reason is recorded because ordinary adds and removals keep the shadow open.
  EXPECT_EQ(index->take_shadow_abort_reason(), std::nullopt);
}

TEST(GraphVerbTracking, ReplayDoorsAndClearDropAnOpenShadow) {
  struct Case {
    const char* name;
    std::function<Status(GraphAdjacencyIndex&)> run;
    const char* reason_start;
  } cases[] = {
      {"trackVerbId",
       [](GraphAdjacencyIndex& i) { return i.track_verb_id("v", 0); },
       "the pre-D3 serving replay door (trackVerbId/trackVerbIdFull, verb "
       "'v')"},
      {"trackVerbIdFull",
       [](GraphAdjacencyIndex& i) { return i.track_verb_id_full("v", 0, "s"); },
       "the pre-D3 serving replay door (trackVerbId/trackVerbIdFull, verb "
       "'v')"},
      {"clearVerbTracking",
       [](GraphAdjacencyIndex& i) {
         // Wrapped with an ok status so that the call fits the signature shared by the table.
         i.clear_verb_tracking();
         return Status::ok();
       },
       "clearVerbTracking() \u2014 the pre-D3 blackout rebuild"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = in_memory();
    ASSERT_TRUE(index->begin_shadow_generation().is_ok());
    ASSERT_OK(c.run(*index));
    EXPECT_EQ(index->shadow(), nullptr);
    auto reason = index->take_shadow_abort_reason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->rfind(c.reason_start, 0), 0u) << *reason;
    // Taking the reason also clears it, so a second take finds none.
    EXPECT_EQ(index->take_shadow_abort_reason(), std::nullopt);
  }
  // An out-of-range type is refused before the shadow is touched.
  auto index = in_memory();
  ASSERT_TRUE(index->begin_shadow_generation().is_ok());
  EXPECT_FALSE(index->track_verb_id_full("v", 200, "").is_ok());
  EXPECT_NE(index->shadow(), nullptr);
}

TEST(GraphVerbTracking, U32GenerationRefusesWideVerbIntsBeforeAnyChange) {
  // A U32 generation cannot hold a verb int above 2^32 - 1; the add fails
  // with the posting list's text before any tree changes.
  GraphGeneration g(durable::posix_file_system(), 10, 10, IdSpace::kU32);
  // 2^32 is 4294967296, one above the largest 32-bit value.
  auto r = g.add_verb(uint64_t{1} << 32, 1, 2, kRelatedTo, "");
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message().rfind("verb-id posting list: ", 0), 0u);
  EXPECT_TRUE(g.source().get(1) == std::nullopt);
  // The same int fits a 64-bit generation, which shows that the width caused the refusal.
  GraphGeneration wide(durable::posix_file_system(), 10, 10, IdSpace::kU64);
  EXPECT_TRUE(wide.add_verb(uint64_t{1} << 32, 1, 2, kRelatedTo, "").is_ok());
}

}  // namespace graph_verb_tracking_test
}  // namespace
}  // namespace tavrin::graph

namespace tavrin::graph {
namespace {
namespace graph_verb_tracking_test {

TEST(GraphVerbTracking, VerbIdWidthSetsEveryGenerationsSets) {
  for (IdSpace space : {IdSpace::kU32, IdSpace::kU64}) {
    GraphAdjacencyOptions o;
    o.verb_id_space = space;
    auto index = in_memory(o);
    // Opens a shadow so that the width is checked on both generations, not just the serving one.
    ASSERT_TRUE(index->begin_shadow_generation().is_ok());
    EXPECT_EQ(index->verb_id_space(), space);
    EXPECT_EQ(index->serving().membership().id_space(), space);
    EXPECT_EQ(index->shadow()->membership().id_space(), space);
  }
  // An absent setting means U32. A given one must match exactly: lower case, a cut-off name or a
  // trailing newline is refused, not normalised.
  EXPECT_EQ(parse_verb_id_space(std::nullopt).value(), IdSpace::kU32);
  EXPECT_EQ(parse_verb_id_space("U64").value(), IdSpace::kU64);
  for (const char* refused : {"u64", "U6", "", "U64\n"})
    EXPECT_FALSE(parse_verb_id_space(std::string(refused)).is_ok()) << refused;
}

}  // namespace graph_verb_tracking_test
}  // namespace
}  // namespace tavrin::graph
