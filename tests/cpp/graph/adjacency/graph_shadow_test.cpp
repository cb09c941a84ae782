/*
 * Drives the building of a shadow generation beside the serving one: begin, fill it with pages or
 * tracked verbs, then swap it in or abort it. Page holds the columns of one batch, and message_of
 * turns a status or result into text so that exact refusals can be compared. Trees and membership
 * belong to a generation, whereas verb ints and endpoints belong to the index and are shared by
 * both. Filling and swapping need an open shadow. When a failure or a clear drops the shadow, a
 * reason stays behind until it is taken or the next begin.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "test_util.h"

namespace tavrin::graph {
namespace {
namespace graph_shadow_test {

// The same n always gives the same verb, so pages, lookups and removals can name it by number.
std::string uuid(uint64_t n) {
  return ::tavrin::testing::numbered_uuid("6f1c2a40-d9e3-4c1b-8a77-", n);
}

std::unique_ptr<GraphAdjacencyIndex> open_index(GraphAdjacencyOptions o = {}) {
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(), o);
  EXPECT_TRUE(index.is_ok());
  return std::move(*index);
}

// Builds a value that passes the range checks: not negative, and held in a single 64-bit word. The
// malformed-page cases flip one of those two flags.
BigIntWord big(uint64_t v) { return BigIntWord{false, v, true}; }

// Columns of a page, kept alive for the CanonicalPage that views them.
struct Page {
  std::vector<std::string> ids;
  std::vector<BigIntWord> sources, targets;
  std::vector<uint32_t> types;
  std::vector<std::string> subtypes;
  // Pages carry generation 5 unless a test changes it. Applying one does not move the index's own
  // counter, as a later test checks.
  BigIntWord generation = big(5);
  // Adds one entry to each column, which keeps the lengths equal as the page check demands.
  void row(uint64_t verb, uint64_t s, uint64_t t, uint32_t type = 3,
           std::string subtype = "") {
    ids.push_back(uuid(verb));
    sources.push_back(big(s));
    targets.push_back(big(t));
    types.push_back(type);
    subtypes.push_back(std::move(subtype));
  }
  // The result refers to this object's columns, so the Page has to outlive it. A further row may
  // reallocate them, so take a new view after adding one.
  CanonicalPage view() const {
    return {ids, sources, targets, types, subtypes, generation};
  }
};

// Success gives an empty string, so comparing with a message also proves that the call failed.
std::string message_of(const Status& s) { return s.is_ok() ? "" : s.message(); }
template <class T>
std::string message_of(const Result<T>& r) {
  return r.is_ok() ? "" : r.error().message();
}

TEST(GraphShadow, BeginRefusesASecondAndClearsAnEarlierReason) {
  auto index = open_index();
  ASSERT_OK(index->begin_shadow_generation());
  Page p;
  p.row(0, 1, 2);
  ASSERT_TRUE(index->apply_canonical_page_to_shadow(p.view()).is_ok());
  // The refusal leaves the open shadow as it was, which the verb count of 1 confirms.
  EXPECT_EQ(message_of(index->begin_shadow_generation()),
            "beginShadowGeneration: a shadow generation is already open \u2014 "
            "abort it before starting another, or the two builds would each "
            "see a partial write stream");
  EXPECT_EQ(index->shadow_stats().verb_id_count, 1u);  // the first kept
  // Clearing the index's verb tracking also closes the open shadow. The reason outlives it and can
  // still be read from the statistics.
  index->clear_verb_tracking();                        // drops it, with reason
  EXPECT_TRUE(index->shadow_stats().abort_reason.has_value());
  EXPECT_FALSE(index->shadow_stats().active);
  ASSERT_OK(index->begin_shadow_generation());
  // Nobody took the reason, yet it is gone: a successful begin discards it, so an old failure is
  // not blamed on the new build.
  EXPECT_EQ(index->take_shadow_abort_reason(), std::nullopt);
}

TEST(GraphShadow, MalformedPagesWriteNothing) {
  auto index = open_index();
  {
    Page p;
    p.row(0, 1, 2);
    auto r = index->apply_canonical_page_to_shadow(p.view());
    EXPECT_EQ(message_of(r),
              "applyCanonicalPageToShadow: no shadow generation is open \u2014 "
              "call beginShadowGeneration() first");
  }
  ASSERT_OK(index->begin_shadow_generation());
  struct Case {
    const char* name;
    // Each case damages one thing in a good three-row page. The row faults sit in row 1 or 2,
    // behind a good row 0, so a check made while writing would leave traces of row 0.
    void (*spoil)(Page&);
    const char* message;
  } cases[] = {
      {"lengths", [](Page& p) { p.subtypes.pop_back(); },
       "applyCanonicalPageToShadow: column lengths disagree \u2014 verbIds=3, "
       "sourceInts=3, targetInts=3, verbTypeIndices=3, subtypes=2"},
      {"generation", [](Page& p) { p.generation.negative = true; },
       "graph_adjacency: generation cannot be negative"},
      {"source", [](Page& p) { p.sources[1].single_word = false; },
       "graph_adjacency: sourceInts[1] exceeds u64 range"},
      {"target", [](Page& p) { p.targets[2].negative = true; },
       "graph_adjacency: targetInts[2] cannot be negative"},
      {"type", [](Page& p) { p.types[2] = 127; },
       "applyCanonicalPageToShadow: verbTypeIndices[2] = 127 out of range "
       "(< 127)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p;
    p.row(0, 1, 2);
    p.row(1, 2, 3);
    p.row(2, 3, 4);
    c.spoil(p);
    // The shadow stays open after a refused page, so all cases run against the same one.
    EXPECT_EQ(message_of(index->apply_canonical_page_to_shadow(p.view())),
              c.message);
    // No verb int minted, no endpoints, nothing in the shadow.
    EXPECT_FALSE(index->verb_ids()->lookup(uuid(0))->has_value());
    // The shadow is shared by the cases, so these zeros show that no case so far has left anything
    // behind.
    EXPECT_EQ(index->verb_endpoints_count(), 0u);
    EXPECT_EQ(index->shadow_stats().mem_table_entries, 0u);
  }
  // Tracking takes three columns instead of six but checks them the same way: the good first entry
  // must not be tracked when the second is out of range, as the count of 0 below shows.
  EXPECT_EQ(
      message_of(index->track_canonical_page_in_shadow(
          std::vector<std::string>{uuid(0), uuid(1)},
          std::vector<uint32_t>{3, 200}, std::vector<std::string>{"", ""})),
      "trackCanonicalPageInShadow: verbTypeIndices[1] = 200 out of "
      "range (< 127)");
  EXPECT_EQ(message_of(index->track_canonical_page_in_shadow(
                std::vector<std::string>{uuid(0)}, std::vector<uint32_t>{},
                std::vector<std::string>{""})),
            "trackCanonicalPageInShadow: column lengths disagree \u2014 "
            "verbIds=1, verbTypeIndices=0, subtypes=1");
  EXPECT_EQ(index->shadow_stats().verb_id_count, 0u);
  EXPECT_EQ(index->current_generation(), 0u);
}

TEST(GraphShadow, PagesWriteTreesMembershipAndMissingEndpointsOnly) {
  auto index = open_index();
  // Gives verb 0 its endpoints before the shadow exists, so the page below meets a verb that is
  // already known.
  ASSERT_TRUE(index->add_verb(uuid(0), 1, 2, 3, "", 1).is_ok());
  ASSERT_OK(index->begin_shadow_generation());
  Page empty;
  auto none = index->apply_canonical_page_to_shadow(empty.view());
  ASSERT_TRUE(none.is_ok());
  // An empty page is accepted as a page of zero rows, not refused.
  EXPECT_EQ(none->applied, 0u);
  EXPECT_FALSE(none->needs_flush);
  EXPECT_TRUE(*index->shadow_mem_table_is_empty("verbs-source"));

  Page p;
  p.row(0, 7, 8);          // has endpoints (1 -> 2): kept as they are
  p.row(1, 2, 3, 9, "x");  // new verb
  p.row(1, 2, 3, 9, "x");  // the same verb again
  auto r = index->apply_canonical_page_to_shadow(p.view());
  ASSERT_TRUE(r.is_ok()) << message_of(r);
  // applied counts rows, repeats included. Of the three rows just the first one for verb 1 writes
  // endpoints: verb 0 had them already and the third row finds those of verb 1.
  EXPECT_EQ(r->applied, 3u);
  EXPECT_EQ(r->endpoints_written, 1u);
  EXPECT_EQ(**index->verb_endpoints(uuid(0)), (VerbEndpoints{1, 2, 3}));
  GraphGeneration* shadow = index->shadow();
  // The shadow tree follows the page (7 -> 8) even though the stored endpoints of verb 0 remain 1
  // -> 2.
  EXPECT_EQ(shadow->source().get(7), (std::vector<uint64_t>{8}));
  // Verb 1 came twice but counts once under type 9.
  EXPECT_EQ(shadow->membership().type_count(9), 1u);
  // The count is of keys, not rows: three rows share the sources 7 and 2.
  EXPECT_EQ(shadow->source().memtable_count(), 2u);
  EXPECT_FALSE(*index->shadow_mem_table_is_empty("verbs-source"));
  EXPECT_EQ(message_of(index->shadow_mem_table_is_empty("Source")),
            "shadowMemTableIsEmpty: unknown tree: Source");
  // The serving generation and the counter are untouched.
  EXPECT_EQ(index->serving().source().get(7), std::nullopt);
  // The single add set the counter to 1, and neither the page's generation 5 nor the begin changed
  // it.
  EXPECT_EQ(index->current_generation(), 1u);

  // Removal: unknown ids and untracked verbs are skipped; a verb in no type
  // union goes under the fallback type.
  auto tracked = index->track_canonical_page_in_shadow(
      std::vector<std::string>{uuid(5)}, std::vector<uint32_t>{12},
      std::vector<std::string>{""});
  ASSERT_TRUE(tracked.is_ok());
  EXPECT_EQ(*tracked, 1u);
  // Of the four ids, 99 was never seen and the second 1 is no longer tracked, so two removals
  // count: verb 1 and verb 5.
  auto removed = index->remove_verbs_from_shadow(
      std::vector<std::string>{uuid(99), uuid(1), uuid(1), uuid(5)});
  ASSERT_TRUE(removed.is_ok());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(shadow->membership().type_count(9), 0u);
  EXPECT_EQ(shadow->membership().type_count(12), 0u);
  EXPECT_FALSE(shadow->membership().all_verbs().contains(1));
  // The two are verbs 0 and 1. Verb 5 was only tracked, which writes no endpoints.
  EXPECT_EQ(index->verb_endpoints_count(), 2u);  // the store keeps them
}

TEST(GraphShadow, PostingListRefusalDropsTheShadowWithAReason) {
  GraphAdjacencyOptions o;
  o.verb_id_space = IdSpace::kU64;
  // The first minted int is 4294967296, one more than 32 bits can hold.
  o.first_verb_int = uint64_t{1} << 32;
  auto index = open_index(o);
  // The narrower membership has to be in place before the shadow opens for the posting lists to
  // refuse that int.
  index->serving().membership() = VerbMembership(IdSpace::kU32);
  ASSERT_OK(index->begin_shadow_generation());
  Page p;
  p.row(0, 1, 2);
  auto r = index->apply_canonical_page_to_shadow(p.view());
  ASSERT_FALSE(r.is_ok());
  EXPECT_EQ(r.error().message().rfind("verb-id posting list: ", 0), 0u);
  // A failure while writing may leave half a page behind, so the shadow is dropped, unlike after a
  // malformed page, which is refused before any write.
  EXPECT_EQ(index->shadow(), nullptr);
  // The number counts the verbs of this page applied before the failing one, here 0 because the
  // first row failed.
  const std::string reason =
      "the canonical walk could not apply verb '" + uuid(0) +
      "' to the shadow generation after 0 verb(s) of this page: "
      "GenericFailure, " +
      r.error().message();
  EXPECT_EQ(index->shadow_stats().abort_reason, reason);
  // The swap quotes the reason without using it up, so the take below still finds it.
  EXPECT_EQ(message_of(index->swap_shadow_generation(false)),
            "swapShadowGeneration: no shadow generation is open \u2014 the "
            "in-flight build was ABORTED earlier: " +
                reason);
  // Taking hands the reason over once. The second take finds nothing, and the swap message then
  // loses its explanation.
  EXPECT_EQ(index->take_shadow_abort_reason(), reason);
  EXPECT_EQ(index->take_shadow_abort_reason(), std::nullopt);
  EXPECT_EQ(message_of(index->swap_shadow_generation(false)),
            "swapShadowGeneration: no shadow generation is open");
}

TEST(GraphShadow, SwapStatesAndRetainedGenerations) {
  auto index = open_index();
  for (uint64_t v = 0; v < 4; ++v)
    ASSERT_TRUE(index->add_verb(uuid(v), v, v + 1, 3, "", 1).is_ok());
  EXPECT_EQ(index->retained_generation_count(), 0u);
  // A: unfinished scan; B: finished.
  auto a = index->graph_cursor_open({});
  auto b = index->graph_cursor_open({});
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  // A has read one of four edges and still needs its generation. B reads to the end, and a
  // finished cursor holds nothing even though it is not closed.
  ASSERT_FALSE(index->graph_cursor_next(*a, 1)->done);
  ASSERT_TRUE(index->graph_cursor_next(*b, 100)->done);

  ASSERT_OK(index->begin_shadow_generation());
  auto first = index->swap_shadow_generation(false);
  ASSERT_TRUE(first.is_ok());
  // The counter moved once for each of the four adds and once for the swap, although each add
  // passed generation 1.
  EXPECT_EQ(first->read_generation, 5u);
  EXPECT_EQ(index->current_generation(), 5u);
  EXPECT_FALSE(first->kept_serving_trees);
  // The replaced generation is kept for A alone.
  EXPECT_EQ(first->retained_generations, 1u);
  EXPECT_EQ(first->serving.verb_id_count, 0u);
  EXPECT_EQ(index->verb_id_count(), 0u);  // the empty shadow serves
  EXPECT_EQ(index->retained_generation_count(), 1u);

  // C opens on the new (empty) serving generation; A keeps the old one.
  auto c = index->graph_cursor_open({});
  ASSERT_TRUE(c.is_ok());
  ASSERT_OK(index->begin_shadow_generation());
  Page p;
  p.row(10, 20, 21);
  ASSERT_TRUE(index->apply_canonical_page_to_shadow(p.view()).is_ok());
  auto second = index->swap_shadow_generation(false);
  ASSERT_TRUE(second.is_ok());
  // C has read nothing yet but holds the generation it was opened on, so this swap keeps a second
  // one.
  EXPECT_EQ(second->retained_generations, 2u);  // A's and C's
  // Closing the cursor that was the last to need a generation frees it at once; A's stays.
  index->graph_cursor_close(*c);
  EXPECT_EQ(index->retained_generation_count(), 1u);

  // A continues over the generation it was reading.
  auto rest = index->graph_cursor_next(*a, 100);
  ASSERT_TRUE(rest.is_ok());
  // Edge 0 -> 1 was delivered before the swaps, so sources 1, 2 and 3 are what remains, unaffected
  // by two changes of the serving generation.
  EXPECT_EQ(rest->subgraph.edge_sources, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(rest->done);
  index->graph_cursor_close(*a);
  EXPECT_EQ(index->retained_generation_count(), 0u);
  // New cursors read the serving generation.
  auto d = index->graph_cursor_open({});
  auto now = index->graph_cursor_next(*d, 100);
  EXPECT_EQ(now->subgraph.edge_sources, (std::vector<uint64_t>{20}));

  // With the keep flag: the shadow's membership, the serving trees.
  ASSERT_OK(index->begin_shadow_generation());
  // Tracking fills membership without touching the shadow's trees, so a swap that took those trees
  // would lose the edge 20 -> 21.
  auto tracked = index->track_canonical_page_in_shadow(
      std::vector<std::string>{uuid(10), uuid(11)}, std::vector<uint32_t>{3, 3},
      std::vector<std::string>{"", ""});
  ASSERT_TRUE(tracked.is_ok());
  const uint64_t entries = index->serving_generation_stats().mem_table_entries;
  auto kept = index->swap_shadow_generation(true);
  ASSERT_TRUE(kept.is_ok());
  EXPECT_TRUE(kept->kept_serving_trees);
  EXPECT_EQ(kept->retained_generations, 0u);
  EXPECT_EQ(kept->serving.verb_id_count, 2u);
  // Two verbs are now counted, but the entries are those from before the swap, because verb 11
  // never got a tree entry.
  EXPECT_EQ(kept->serving.mem_table_entries, entries);
  EXPECT_EQ(index->serving().source().get(20), (std::vector<uint64_t>{21}));
  EXPECT_EQ(index->shadow(), nullptr);
}

TEST(GraphShadow, AbortAndStatistics) {
  auto index = open_index();
  // The return value tells whether there was a shadow to drop.
  EXPECT_FALSE(index->abort_shadow_generation());
  GenerationStats idle = index->shadow_stats();
  EXPECT_FALSE(idle.active);
  EXPECT_EQ(idle.total_bytes, 0u);
  EXPECT_FALSE(idle.abort_reason.has_value());

  ASSERT_OK(index->begin_shadow_generation());
  Page p;
  p.row(0, 1, 2, 3, "sub");
  ASSERT_TRUE(index->apply_canonical_page_to_shadow(p.view()).is_ok());
  GenerationStats s = index->shadow_stats();
  const VerbMembership& m = index->shadow()->membership();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.verb_id_count, 1u);
  // One row puts one entry into each of four memtables, and each is counted as 32 bytes, 128
  // together.
  EXPECT_EQ(s.mem_table_entries, 4u);
  EXPECT_EQ(s.mem_table_bytes, 4u * (8 + 24));
  EXPECT_EQ(s.type_count_bytes, 1016u);
  EXPECT_EQ(s.membership_bytes, m.all_verbs().serialized_size());
  EXPECT_EQ(s.subtype_bucket_bytes,
            3 + m.subtype_buckets(3).at("sub").serialized_size() + 48);
  EXPECT_EQ(s.subtype_count_bytes, 3u + 56);
  // The total is the sum of these six parts, so a part added to the statistics has to be added
  // here as well.
  EXPECT_EQ(s.total_bytes, s.membership_bytes + s.type_union_bytes +
                               s.subtype_bucket_bytes + s.subtype_count_bytes +
                               s.type_count_bytes + s.mem_table_bytes);
  EXPECT_FALSE(s.needs_flush);
  EXPECT_FALSE(index->serving_generation_stats().abort_reason.has_value());
  // The serving side reports its own figures and does not see the verb in the shadow.
  EXPECT_EQ(index->serving_generation_stats().verb_id_count, 0u);

  EXPECT_TRUE(index->abort_shadow_generation());
  EXPECT_FALSE(index->shadow_stats().active);
  // An abort asked for by the caller leaves no reason, unlike a drop caused by a failure or a
  // clear.
  EXPECT_EQ(index->take_shadow_abort_reason(), std::nullopt);
  EXPECT_EQ(message_of(index->shadow_mem_table_is_empty("source")),
            "shadowMemTableIsEmpty: no shadow generation is open \u2014 call "
            "beginShadowGeneration() first");
}

TEST(GraphShadow, ShadowTableForms) {
  // Declared before the index and so destroyed after it: the directory outlives the index that
  // maps a file in it.
  testing::TempDir dir;
  auto index = open_index();
  const std::string no_shadow =
      ": no shadow generation is open \u2014 call beginShadowGeneration() "
      "first";
  // No shadow is reported before an unknown tree.
  EXPECT_EQ(message_of(index->shadow_manifest_json("edges")),
            "getShadowManifestJson" + no_shadow);
  EXPECT_EQ(message_of(index->flush_shadow_tree("source")),
            "flushShadowTreeToBinary" + no_shadow);
  EXPECT_EQ(message_of(index->register_shadow_mmap_sstable("x", "id", 0, "p")),
            "registerShadowMmapSstable" + no_shadow);
  ASSERT_OK(index->begin_shadow_generation());
  // With a shadow open, each of the five calls now gets as far as the tree name and puts its own
  // name before the error.
  EXPECT_EQ(message_of(index->shadow_manifest_json("edges")),
            "getShadowManifestJson: unknown tree: edges");
  EXPECT_EQ(message_of(index->shadow_manifest_sstable_ids("edges")),
            "getShadowManifestSstableIds: unknown tree: edges");
  EXPECT_EQ(message_of(index->purge_unresident_shadow_manifest_entries("e")),
            "purgeUnresidentShadowManifestEntries: unknown tree: e");
  EXPECT_EQ(message_of(index->register_shadow_mmap_sstable("e", "id", 0, "p")),
            "registerShadowMmapSstable: unknown tree: e");
  EXPECT_EQ(message_of(index->flush_shadow_tree("e")),
            "flushShadowTreeToBinary: unknown tree: e");

  auto empty = index->flush_shadow_tree("source");
  ASSERT_TRUE(empty.is_ok());
  // An empty memtable is no error: the call succeeds and holds no table.
  EXPECT_FALSE(empty->has_value());
  Page p;
  p.row(0, 1, 2);
  ASSERT_TRUE(index->apply_canonical_page_to_shadow(p.view()).is_ok());
  auto flushed = index->flush_shadow_tree("source");
  ASSERT_TRUE(flushed.is_ok() && flushed->has_value());
  const std::string id = (*flushed)->sstable_id;
  // The flush enters the new table in the shadow's manifest at once, before its bytes are in any
  // file.
  EXPECT_EQ(*index->shadow_manifest_sstable_ids("source"),
            (std::vector<std::string>{id}));
  EXPECT_TRUE(index->manifest_sstable_ids("source").empty());  // serving
  const std::string path = dir.path() + "/t.bssu";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite((*flushed)->data.data(), 1, (*flushed)->data.size(), f);
    std::fclose(f);
  }
  // Registering under the id and level of the flushed table swaps the mapped file in for it, so
  // level 0 holds one table and not two.
  ASSERT_OK(index->register_shadow_mmap_sstable("source", id, 0, path));
  EXPECT_EQ(index->shadow()->source().levels().at(0).size(), 1u);
  // The manifest's one id has a table attached, so there is nothing to purge.
  EXPECT_TRUE(
      index->purge_unresident_shadow_manifest_entries("source")->empty());
  EXPECT_NE(index->shadow_manifest_json("source")->find(id), std::string::npos);
  EXPECT_EQ(index->shadow()->source().get(1), (std::vector<uint64_t>{2}));
}

}  // namespace graph_shadow_test
}  // namespace
}  // namespace tavrin::graph
