/*
 * Computes the same set of whole-graph results in two ways, through the index's own walk calls and
 * by collecting the graph and running free functions on it, then compares them. Both builders fill
 * their lists in the same order, and expect_same_analyses pairs entries by position alone. An
 * addition to one builder therefore needs its counterpart at the same place in the other.
 */
#include "support/graph_whole_graph_analyses.h"

#include <gtest/gtest.h>

namespace tavrin::testing {

using graph::ComponentsResult;
using graph::DegreeDirection;
using graph::kCurrentGeneration;
using graph::RankedNodes;
using graph::RankingScope;

namespace {
// Shared by both builders, so rankings 2, 3 and 4 are out, in and both on each side.
constexpr DegreeDirection kDirections[] = {
    DegreeDirection::kOut, DegreeDirection::kIn, DegreeDirection::kBoth};
}  // namespace

graph::PageRankSettings all_rounds() {
  graph::PageRankSettings settings;
  settings.tolerance = 0;
  return settings;
}

WholeGraphAnalyses analyses_through_calls(graph::GraphAdjacencyIndex& index,
                                          const AnalysesAsked& asked) {
  WholeGraphAnalyses out;
  for (bool undirected : {false, true}) {
    auto ranked = index.page_rank_walk(RankingScope{}, undirected,
                                       all_rounds(), kCurrentGeneration);
    EXPECT_TRUE(ranked.is_ok());
    // Skipping leaves a shorter list in which later entries move up; the failed expectation above
    // has already marked the test.
    if (!ranked.is_ok()) continue;
    if (asked.page_rank_twice) {
      // The second call reuses what the first laid out.
      auto again = index.page_rank_walk(RankingScope{}, undirected,
                                        all_rounds(), kCurrentGeneration);
      EXPECT_TRUE(again.is_ok());
      if (again.is_ok()) {
        EXPECT_EQ(again->node_ints, ranked->node_ints);
        EXPECT_EQ(again->scores, ranked->scores);
      }
    }
    out.ranked.push_back(*ranked);
  }
  for (DegreeDirection d : kDirections) {
    auto ranked = index.top_by_degree_walk(RankingScope{}, d, asked.top_k,
                                           kCurrentGeneration);
    EXPECT_TRUE(ranked.is_ok());
    if (ranked.is_ok()) out.ranked.push_back(*ranked);
  }
  for (bool strong : {false, true}) {
    if (strong && !asked.strong) break;
    auto c = index.components_walk(RankingScope{}, strong, kCurrentGeneration);
    EXPECT_TRUE(c.is_ok());
    if (c.is_ok()) out.components.push_back(*c);
  }
  return out;
}

WholeGraphAnalyses analyses_of_collections(
    const graph::GraphAdjacencyIndex& index, const AnalysesAsked& asked) {
  WholeGraphAnalyses out;
  // Two collections serve all the analyses: the degree rankings and strong components need edge
  // directions, while weak components use the undirected one.
  auto directed = index.collect_whole_graph(kCurrentGeneration, false, true);
  auto undirected = index.collect_whole_graph(kCurrentGeneration, true, true);
  EXPECT_TRUE(directed.is_ok() && undirected.is_ok());
  // The empty result then fails the size check against a full one.
  if (!directed.is_ok() || !undirected.is_ok()) return out;
  out.ranked.push_back(graph::page_rank(*directed, all_rounds()));
  out.ranked.push_back(graph::page_rank(*undirected, all_rounds()));
  for (DegreeDirection d : kDirections)
    out.ranked.push_back(graph::top_by_degree(*directed, d, asked.top_k));
  out.components.push_back(ComponentsResult{
      undirected->nodes, graph::weak_components(*undirected)});
  if (asked.strong)
    out.components.push_back(ComponentsResult{
        directed->nodes, graph::strong_components(*directed)});
  return out;
}

void expect_same_analyses(const WholeGraphAnalyses& a,
                          const WholeGraphAnalyses& b) {
  // Stops on different sizes, so b is not indexed past its end. ASSERT returns from this function
  // only, and the caller goes on.
  ASSERT_EQ(a.ranked.size(), b.ranked.size());
  for (size_t i = 0; i < a.ranked.size(); ++i) {
    EXPECT_EQ(a.ranked[i].node_ints, b.ranked[i].node_ints) << "ranking " << i;
    EXPECT_EQ(a.ranked[i].scores, b.ranked[i].scores) << "ranking " << i;
  }
  ASSERT_EQ(a.components.size(), b.components.size());
  for (size_t i = 0; i < a.components.size(); ++i) {
    EXPECT_EQ(a.components[i].node_ints, b.components[i].node_ints)
        << "components " << i;
    // Ids must match one by one, so both ways have to number the components alike, not just group
    // the nodes alike.
    EXPECT_EQ(a.components[i].components.ids, b.components[i].components.ids)
        << "components " << i;
    EXPECT_EQ(a.components[i].components.count,
              b.components[i].components.count)
        << "components " << i;
  }
}

}  // namespace tavrin::testing
