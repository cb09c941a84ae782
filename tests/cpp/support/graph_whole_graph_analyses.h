// Every whole-graph analysis of a graph index's current state as one
// comparable value, made through the index's calls (kept collections, the
// tally) or over collections made now, for tests that the two agree.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/adjacency/graph_adjacency_index.h"

namespace tavrin::testing {

struct WholeGraphAnalyses {
  // PageRank directed and undirected, then degree rankings out, in, both.
  std::vector<graph::RankedNodes> ranked;
  // Weak components, then strong ones when asked.
  std::vector<graph::ComponentsResult> components;
};

struct AnalysesAsked {
  uint32_t top_k = 100;       // of the degree rankings
  bool strong = false;        // strong components too
  bool page_rank_twice = false;  // each PageRank call repeated and compared
};

// PageRank run to its round limit (no early stop), so scores compare exactly.
graph::PageRankSettings all_rounds();

WholeGraphAnalyses analyses_through_calls(graph::GraphAdjacencyIndex& index,
                                          const AnalysesAsked& asked);
WholeGraphAnalyses analyses_of_collections(
    const graph::GraphAdjacencyIndex& index, const AnalysesAsked& asked);

// Equal to the last bit: PageRank's scores are compared exactly.
void expect_same_analyses(const WholeGraphAnalyses& a,
                          const WholeGraphAnalyses& b);

}  // namespace tavrin::testing
