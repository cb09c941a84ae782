// The tally kept through adds answers the whole-graph analyses exactly as
// collections from the trees do: through adds that name new entities,
// between calls and before the first, and once a change it cannot take
// made it start again from a collection.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "support/graph_whole_graph_analyses.h"

namespace tavrin::graph {
namespace {
namespace whole_graph_tally_test {

constexpr uint64_t kNow = kCurrentGeneration;

std::unique_ptr<GraphAdjacencyIndex> in_memory(uint64_t tally_min_edges = 0) {
  GraphAdjacencyOptions options;
  options.tally_min_edges = tally_min_edges;
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(), options);
  EXPECT_TRUE(index.is_ok());
  return std::move(*index);
}

int serial = 0;

void add(GraphAdjacencyIndex& index, uint64_t source, uint64_t target,
         uint32_t type = 3) {
  ASSERT_TRUE(
      index
          .add_verb("e" + std::to_string(serial++), source, target, type, "", 1)
          .is_ok());
}

using testing::all_rounds;

// Through the index's calls, each PageRank asked twice (the second call
// reuses what the first laid out), and over collections made now.
testing::WholeGraphAnalyses calls(GraphAdjacencyIndex& index) {
  return testing::analyses_through_calls(
      index, {.top_k = 50, .page_rank_twice = true});
}
testing::WholeGraphAnalyses collected(const GraphAdjacencyIndex& index) {
  return testing::analyses_of_collections(index, {.top_k = 50});
}
void expect_same(const testing::WholeGraphAnalyses& a,
                 const testing::WholeGraphAnalyses& b) {
  testing::expect_same_analyses(a, b);
}

uint64_t next_random(uint64_t* x) {
  *x = *x * 6364136223846793005ULL + 1442695040888963407ULL;
  return *x >> 33;
}

// Batches of adds between calls, each batch checked against collections:
// entities new to the graph below, between and far above the ones held,
// met first as targets, self loops, repeated edges, several verb types,
// and batches large enough that the collection order is sorted afresh.
TEST(WholeGraphTally, AddsBetweenCallsAnswerAsCollections) {
  auto index = in_memory();
  uint64_t x = 99;
  // Nothing yet: empty answers, as a collection of empty trees gives.
  expect_same(calls(*index), collected(*index));
  const uint64_t collections = index->whole_graph_collections();
  struct Batch {
    const char* name;
    std::function<void(GraphAdjacencyIndex&)> adds;
  };
  const std::vector<Batch> batches = {
      {"a first edge", [](GraphAdjacencyIndex& g) { add(g, 10, 20); }},
      {"a source below every key, a target met before its own key",
       [](GraphAdjacencyIndex& g) {
         add(g, 5, 15);
         add(g, 15, 1);
       }},
      {"a self loop and a repeated edge",
       [](GraphAdjacencyIndex& g) {
         add(g, 7, 7);
         add(g, 10, 20, 4);
       }},
      {"an entity far above the dense range, both ways",
       [](GraphAdjacencyIndex& g) {
         add(g, uint64_t{1} << 40, 1);
         add(g, 2, (uint64_t{1} << 40) + 3);
         add(g, ~uint64_t{0}, 0);
       }},
      {"a ring and chords over 300 entities, five types",
       [&](GraphAdjacencyIndex& g) {
         for (uint64_t i = 0; i < 300; ++i)
           add(g, 100 + i, 100 + (i + 1) % 300, i % 5);
         for (int i = 0; i < 600; ++i)
           add(g, next_random(&x) % 700, next_random(&x) % 700, i % 5);
       }},
      {"one edge joining two components",
       [](GraphAdjacencyIndex& g) { add(g, 20, 100); }},
      {"a few edges, each moving an entity's first meeting earlier",
       [](GraphAdjacencyIndex& g) {
         add(g, 3, 650);
         add(g, 4, 651);
         add(g, 0, 699);
       }},
      {"more adds than a merge of moved entities takes",
       [&](GraphAdjacencyIndex& g) {
         for (int i = 0; i < 6000; ++i)
           add(g, next_random(&x) % 5000, next_random(&x) % 9000);
       }},
  };
  for (const Batch& b : batches) {
    SCOPED_TRACE(b.name);
    b.adds(*index);
    expect_same(calls(*index), collected(*index));
    // Directed last, so the next batch's first call finds it laid out
    // before the adds.
    ASSERT_TRUE(
        index->page_rank_walk(RankingScope{}, false, all_rounds(), kNow)
            .is_ok());
  }
  // Every answer since came from the tally kept through the adds.
  EXPECT_EQ(index->whole_graph_collections(), collections);
}

// A change the tally cannot take: the next call answers as a collection
// (made once, the tally then starting again from it) and later adds,
// new entities included, are taken without another collection.
TEST(WholeGraphTally, AChangeItCannotTakeStartsItAgainFromACollection) {
  struct Case {
    const char* name;
    std::function<void(GraphAdjacencyIndex&)> change;
  };
  const std::vector<Case> cases = {
      {"a removal",
       [](GraphAdjacencyIndex& g) {
         ASSERT_TRUE(g.remove_verb("e1", 3, "", 2).is_ok());
       }},
      {"a verb re-added with other endpoints",
       [](GraphAdjacencyIndex& g) {
         ASSERT_TRUE(g.add_verb("e2", 40, 41, 3, "", 1).is_ok());
       }},
      {"an endpoints write alone",
       [](GraphAdjacencyIndex& g) {
         auto v = g.verb_ids()->lookup("e0");
         ASSERT_TRUE(v.is_ok() && v->has_value());
         ASSERT_TRUE(g.verb_endpoints_backing()->put(**v, 3, 2, 3, 2).is_ok());
       }},
      {"tracking cleared",
       [](GraphAdjacencyIndex& g) { g.clear_verb_tracking(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serial = 0;
    auto index = in_memory();
    for (uint64_t i = 0; i < 40; ++i) add(*index, i, (i * 7 + 3) % 40);
    expect_same(calls(*index), collected(*index));
    ASSERT_EQ(index->whole_graph_collections(), 0u);
    c.change(*index);
    expect_same(calls(*index), collected(*index));
    EXPECT_EQ(index->whole_graph_collections(), 1u);
    add(*index, 1000, 5);
    add(*index, 6, 1001);
    add(*index, 2, 9);
    expect_same(calls(*index), collected(*index));
    EXPECT_EQ(index->whole_graph_collections(), 1u);
  }
}

// Flushes and compactions change nothing a call reads: the tally stays.
TEST(WholeGraphTally, FlushesKeepIt) {
  auto index = in_memory();
  for (uint64_t i = 0; i < 50; ++i) add(*index, i % 17, (i * 5) % 23);
  expect_same(calls(*index), collected(*index));
  for (auto tree : kGraphTreeNames) index->flush_tree(tree);
  add(*index, 60, 3);
  for (auto tree : kGraphTreeNames) index->flush_tree(tree);
  expect_same(calls(*index), collected(*index));
  EXPECT_EQ(index->whole_graph_collections(), 0u);
}

// Below tally_min_edges every call collects; from there on the tally
// answers, also when it starts again from a collection.
TEST(WholeGraphTally, AnswersFromTheSizeItIsSetTo) {
  for (const auto& [edges, collects] :
       {std::pair<uint64_t, bool>{499, true}, {500, false}}) {
    SCOPED_TRACE(edges);
    auto index = in_memory(500);
    for (uint64_t i = 0; i < edges; ++i) add(*index, i % 97, (i * 31) % 89);
    expect_same(calls(*index), collected(*index));
    EXPECT_EQ(index->whole_graph_collections() != 0, collects);
    // A removal: at 500 edges, one collection starts the tally again, and
    // the calls after it collect no more.
    ASSERT_TRUE(
        index->remove_verb("e" + std::to_string(serial - 1), 3, "", 2).is_ok());
    add(*index, 5000, 1);
    const uint64_t before = index->whole_graph_collections();
    expect_same(calls(*index), collected(*index));
    expect_same(calls(*index), collected(*index));
    EXPECT_EQ(index->whole_graph_collections() - before, collects ? 2u : 1u);
  }
}

// Started from a kept collection that adds were laid into (its positions
// moved where an edge met an entity earlier).
TEST(WholeGraphTally, StartsFromACollectionThatTookAdds) {
  serial = 0;
  auto index = in_memory(100);
  for (uint64_t i = 0; i < 95; ++i) add(*index, 10 + i % 30, 10 + (i * 7) % 31);
  add(*index, 60, 50);  // 50 met last, as a target of 60
  ASSERT_TRUE(index->remove_verb("e0", 3, "", 2).is_ok());
  expect_same(calls(*index), collected(*index));  // below 100: collected
  const uint64_t collections = index->whole_graph_collections();
  add(*index, 10, 50);  // 50 now met as a target of the smallest key
  for (uint64_t i = 0; i < 8; ++i) add(*index, 12 + i, 11 + 2 * i);
  expect_same(calls(*index), collected(*index));
  add(*index, 2, 3);
  add(*index, 70, 10);
  expect_same(calls(*index), collected(*index));
  EXPECT_EQ(index->whole_graph_collections(), collections);
}

}  // namespace whole_graph_tally_test
}  // namespace
}  // namespace tavrin::graph
