// Whole-graph ranking calls keep their collection between calls: a repeat
// call reuses it, and any change of what the collection reads is seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"
#include "support/graph_whole_graph_analyses.h"

namespace tavrin::graph {
namespace {
namespace graph_ranking_reuse_test {

constexpr uint64_t kNow = kCurrentGeneration;

std::unique_ptr<GraphAdjacencyIndex> in_memory() {
  auto index = GraphAdjacencyIndex::open(durable::posix_file_system(),
                                         GraphAdjacencyOptions{});
  EXPECT_TRUE(index.is_ok());
  return std::move(*index);
}

void add(GraphAdjacencyIndex& index, const std::string& id, uint64_t source,
         uint64_t target) {
  ASSERT_TRUE(index.add_verb(id, source, target, 3, "", 1).is_ok());
}

RankedNodes degrees(GraphAdjacencyIndex& index) {
  auto ranked = index.top_by_degree_walk(RankingScope{}, DegreeDirection::kBoth,
                                         100, kNow);
  EXPECT_TRUE(ranked.is_ok());
  return ranked.is_ok() ? *ranked : RankedNodes{};
}

// The same ranking from a collection made now, kept nowhere.
RankedNodes fresh_degrees(const GraphAdjacencyIndex& index) {
  auto graph = index.collect_whole_graph(kNow, false, false);
  EXPECT_TRUE(graph.is_ok());
  return top_by_degree(*graph, DegreeDirection::kBoth, 100);
}

std::vector<uint64_t> component_ids(GraphAdjacencyIndex& index) {
  auto result = index.components_walk(RankingScope{}, false, kNow);
  EXPECT_TRUE(result.is_ok());
  std::vector<uint64_t> out;
  if (!result.is_ok()) return out;
  for (size_t i = 0; i < result->node_ints.size(); ++i) {
    out.push_back(result->node_ints[i]);
    out.push_back(result->components.ids[i]);
  }
  return out;
}

TEST(GraphRankingReuse, ARepeatCallReusesAndEveryChangeIsSeen) {
  struct Case {
    const char* name;
    std::function<void(GraphAdjacencyIndex&)> between;
    bool collects_again;
  };
  const std::vector<Case> cases = {
      {"nothing", [](GraphAdjacencyIndex&) {}, false},
      {"flush and compaction",
       [](GraphAdjacencyIndex& index) {
         for (auto tree : kGraphTreeNames) index.flush_tree(tree);
       },
       false},
      {"an add", [](GraphAdjacencyIndex& index) { add(index, "v9", 4, 1); },
       true},
      {"a removal",
       [](GraphAdjacencyIndex& index) {
         ASSERT_TRUE(index.remove_verb("v1", 3, "", 2).is_ok());
       },
       true},
      // The endpoints alone: v0 now leaves 3, so its pair under 1 is stale.
      {"an endpoints write",
       [](GraphAdjacencyIndex& index) {
         auto v0 = index.verb_ids()->lookup("v0");
         ASSERT_TRUE(v0.is_ok() && v0->has_value());
         ASSERT_TRUE(
             index.verb_endpoints_backing()->put(**v0, 3, 2, 3, 2).is_ok());
       },
       true},
      // A table of another index holding an edge 7 -> 1, whose endpoints
      // this index already has.
      {"a table loaded",
       [](GraphAdjacencyIndex& index) {
         auto other = in_memory();
         add(*other, "w", 7, 1);
         auto w = other->verb_ids()->lookup("w");
         ASSERT_TRUE(w.is_ok() && w->has_value());
         ASSERT_TRUE(
             index.verb_endpoints_backing()->put(**w, 7, 1, 3, 1).is_ok());
         // The endpoints write alone changes nothing yet: the trees do not
         // hold the verb.
         EXPECT_EQ(degrees(index).node_ints, fresh_degrees(index).node_ints);
         auto flushed = other->flush_tree("verbs-source");
         ASSERT_TRUE(flushed.has_value());
         std::vector<uint8_t> bytes(flushed->data.begin(), flushed->data.end());
         ASSERT_TRUE(index
                         .load_sstable_from_binary("verbs-source",
                                                   flushed->sstable_id, 0,
                                                   std::move(bytes))
                         .is_ok());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = in_memory();
    add(*index, "v0", 1, 2);
    add(*index, "v1", 2, 3);
    add(*index, "v2", 5, 6);
    const RankedNodes before = degrees(*index);
    const std::vector<uint64_t> components_before = component_ids(*index);
    const uint64_t collections = index->whole_graph_collections();
    EXPECT_EQ(collections, 2u);  // directed, then undirected
    c.between(*index);
    const uint64_t after_between = index->whole_graph_collections();
    const RankedNodes after = degrees(*index);
    const RankedNodes fresh = fresh_degrees(*index);
    EXPECT_EQ(after.node_ints, fresh.node_ints);
    EXPECT_EQ(after.scores, fresh.scores);
    EXPECT_EQ(index->whole_graph_collections() - after_between,
              c.collects_again ? 1u : 0u);
    if (!c.collects_again) {
      EXPECT_EQ(after.node_ints, before.node_ints);
      EXPECT_EQ(component_ids(*index), components_before);
      EXPECT_EQ(index->whole_graph_collections(), collections);
    } else {
      EXPECT_NE(after.scores, before.scores);
    }
  }
}

// An entity first met far above the entities seen so far, then again once
// the ints below it are many: one position, its edges on it.
TEST(GraphRankingReuse, AnEntityKeepsOnePositionAsTheIntRangeFills) {
  auto index = in_memory();
  constexpr uint64_t kFar = 70000;
  add(*index, "first", 0, kFar);
  for (uint64_t i = 1; i <= 20000; ++i)
    add(*index, "chain" + std::to_string(i), i, i + 1);
  add(*index, "back", kFar, 5);
  auto graph = index->collect_whole_graph(kNow, false, true);
  ASSERT_TRUE(graph.is_ok());
  std::vector<uint64_t> nodes = graph->nodes;
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(std::adjacent_find(nodes.begin(), nodes.end()), nodes.end());
  EXPECT_EQ(nodes.size(), size_t{20003});  // 0 .. 20001 and kFar
  auto at = std::find(graph->nodes.begin(), graph->nodes.end(), kFar);
  ASSERT_NE(at, graph->nodes.end());
  const size_t far = static_cast<size_t>(at - graph->nodes.begin());
  EXPECT_EQ(far, 1u);  // met second, as the target of 0
  EXPECT_EQ(graph->in_degree[far], 1u);
  ASSERT_EQ(graph->out_length(far), 1u);
  EXPECT_EQ(graph->nodes[graph->targets[graph->offsets[far]]], 5u);
}

// Every analysis through the index's calls (kept collections) and over
// collections made now.
testing::WholeGraphAnalyses analyses(GraphAdjacencyIndex& index) {
  return testing::analyses_through_calls(index,
                                         {.top_k = 1000, .strong = true});
}
testing::WholeGraphAnalyses fresh_analyses(const GraphAdjacencyIndex& index) {
  return testing::analyses_of_collections(index,
                                          {.top_k = 1000, .strong = true});
}
void expect_same(const testing::WholeGraphAnalyses& a,
                 const testing::WholeGraphAnalyses& b) {
  testing::expect_same_analyses(a, b);
}

// Kept collections take the edges of adds of new verbs between entities
// they hold, and every analysis then equals one over a fresh collection;
// adds they cannot take (a re-added verb, a new entity) collect anew.
TEST(GraphRankingReuse, AddsLaidIntoKeptCollectionsEqualAFreshCollection) {
  auto index = in_memory();
  // 30 entities, a ring and pseudo-random chords (some repeated).
  uint64_t x = 12345;
  for (uint64_t i = 0; i < 30; ++i)
    add(*index, "ring" + std::to_string(i), i, (i + 1) % 30);
  for (int i = 0; i < 60; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    add(*index, "chord" + std::to_string(i), (x >> 33) % 30, (x >> 45) % 30);
  }
  // 35 is met only as a target of 40, after every key below 40.
  add(*index, "far", 40, 35);
  expect_same(analyses(*index), fresh_analyses(*index));
  const uint64_t collections = index->whole_graph_collections();
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> edges;  // new verbs
    bool collects_again;
  };
  const std::vector<Case> cases = {
      {"one edge into the middle of a list", {{3, 17}}, false},
      {"a repeated edge and its reverse", {{3, 17}, {17, 3}}, false},
      {"a self loop", {{9, 9}}, false},
      {"an entity met as a target gets an out-edge", {{35, 3}}, false},
      {"several edges between two calls",
       {{0, 29}, {29, 0}, {12, 5}, {12, 25}, {12, 0}},
       false},
      {"an entity new to the graph", {{7, 31}}, true},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = index->whole_graph_collections();
    for (const auto& [s, t] : c.edges)
      add(*index, "new" + std::to_string(serial++), s, t);
    expect_same(analyses(*index), fresh_analyses(*index));
    // Directed and undirected each collected anew, or neither.
    EXPECT_EQ(index->whole_graph_collections() - before,
              c.collects_again ? 2u : 0u);
  }
  EXPECT_EQ(index->whole_graph_collections(), collections + 2);
  {
    SCOPED_TRACE("a verb re-added with other endpoints");
    const uint64_t before = index->whole_graph_collections();
    add(*index, "chord4", 2, 11);
    expect_same(analyses(*index), fresh_analyses(*index));
    EXPECT_EQ(index->whole_graph_collections() - before, 2u);
  }
  {
    SCOPED_TRACE("a removal after laid-in adds");
    add(*index, "late", 4, 20);
    ASSERT_TRUE(index->remove_verb("ring4", 3, "", 2).is_ok());
    expect_same(analyses(*index), fresh_analyses(*index));
  }
}

}  // namespace graph_ranking_reuse_test
}  // namespace
}  // namespace tavrin::graph
