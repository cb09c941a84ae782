// Whole-graph analyses of a graph adjacency index: PageRank, degree ranking
// and connected components, and the compact graph they run on.
//
// A walk turns the live relationships of the serving generation into a
// RankingGraph: every entity gets a dense u32 position and the out-edges of
// all positions lie end to end (CSR). The collectors that build it are
// GraphAdjacencyIndex methods (graph_ranking.cpp); the computations below
// are pure functions of a RankingGraph.
//
// A relationship is live at an endpoints generation when the verb's
// endpoints at that generation name the tree key as their source. A verb
// re-added with other endpoints leaves its older pair in the trees; that
// pair is stale: under another key it fails the source check, and under the
// same key it confirms to the same endpoints as the newer pair, so the
// filter keeps one edge per verb int and key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graph/value_list.h"
#include "graph/verb_endpoints/vept_format.h"

namespace tavrin::graph {

// One live out-edge: the target, the verb int and the endpoints' type.
// Lists are ascending by (target, verb, type).
struct LiveEdge {
  uint64_t target = 0;
  uint64_t verb = 0;
  uint16_t verb_type = 0;
  friend auto operator<=>(const LiveEdge&, const LiveEdge&) = default;
};

// The live out-edges of `source` among its verbs-source pairs, given the
// endpoints read for each pair (in pair order): sorted, one per verb int.
// `edges` is replaced. GraphAdjacencyIndex::live_out_edges reads and calls
// this.
void live_out_edges_from(uint64_t source, std::span<const VerbPair> pairs,
                         std::span<const std::optional<VerbEndpoints>> found,
                         std::vector<LiveEdge>* edges);

// n positions. offsets has n + 1 entries (offsets[0] = 0); position i's
// adjacency is targets[offsets[i] .. offsets[i+1]) (targets is empty when
// the walk built no adjacency, and then offsets still count the edges).
// in_degree counts live in-edges and saturates at 2^32 - 1.
struct RankingGraph {
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> offsets{0};
  std::vector<uint32_t> targets;
  std::vector<uint32_t> in_degree;

  size_t size() const { return nodes.size(); }
  uint64_t out_length(size_t i) const { return offsets[i + 1] - offsets[i]; }
};

// Entity ints with their scores, best first, in parallel vectors.
struct RankedNodes {
  std::vector<uint64_t> node_ints;
  std::vector<double> scores;
};

struct PageRankSettings {
  double damping = 0.85;
  uint32_t max_iterations = 20;
  double tolerance = 0.000001;
  std::optional<uint32_t> top_k;  // absent: every node
};

// PageRank by power iteration: uniform start, dangling mass and
// teleportation spread over every position, stop after max_iterations
// rounds or once the L1 change is at most the tolerance (a NaN change or
// tolerance never stops early). Scores are not renormalised. Order: score
// descending, equal scores by entity int ascending; NaN scores come after
// every number (a total order, so any damping is safe), among themselves
// by entity int.
RankedNodes page_rank(const RankingGraph& graph,
                      const PageRankSettings& settings);

// A graph as PageRank reads it: per position its entity int, its out-list
// length and its in-list (the sources of its in-edges, ascending, repeats
// kept). Each position sums its in-list's shares in that order, which is
// the order spreading each source's share over its out-list in position
// order adds them: the same scores to the bit, positions summed side by
// side on the pool.
struct PageRankInput {
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> out_length;
  std::vector<uint64_t> in_offsets;  // n + 1 entries
  std::vector<uint32_t> in_sources;
};
// `graph` as PageRank reads it, into `input` (its capacity reused).
void page_rank_input(const RankingGraph& graph, PageRankInput* input);
// page_rank over the graph `input` was made from.
RankedNodes page_rank(const PageRankInput& input,
                      const PageRankSettings& settings);

enum class DegreeDirection : uint8_t { kOut, kIn, kBoth };

// The text of a direction option: "in" and "both" exactly; any other text
// (or none) is out.
DegreeDirection parse_degree_direction(std::optional<std::string_view> text);

// An entry's degree in `direction` from its out- and in-degree.
inline uint64_t degree_toward(DegreeDirection direction, uint64_t out,
                              uint64_t in) {
  switch (direction) {
    case DegreeDirection::kIn:
      return in;
    case DegreeDirection::kBoth:
      return out + in;
    case DegreeDirection::kOut:
      break;
  }
  return out;
}

// The top_k positions by degree, descending, equal degrees by entity int
// ascending, selected with a heap of at most top_k + 1 entries. The scores
// are the degrees.
RankedNodes top_by_degree(const RankingGraph& graph, DegreeDirection direction,
                          uint32_t top_k);

// The same selection over `n` entries whose degree and entity int
// `degree(i)` and `node(i)` give (entity ints distinct).
template <class Degree, class Node>
RankedNodes top_k_by_degree(size_t n, uint32_t top_k, Degree&& degree,
                            Node&& node) {
  RankedNodes out;
  const size_t k = std::min<size_t>(top_k, n);
  if (k == 0) return out;
  struct Entry {
    uint64_t degree;
    uint64_t node;
  };
  // Ranking order; as the heap's order it puts the worst kept entry on top.
  auto better = [](const Entry& a, const Entry& b) {
    return a.degree != b.degree ? a.degree > b.degree : a.node < b.node;
  };
  std::vector<Entry> heap;
  heap.reserve(k + 1);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t deg = degree(i);
    // Not better than the worst kept: it would be popped at once.
    if (heap.size() == k && deg < heap.front().degree) continue;
    const Entry entry{deg, node(i)};
    if (heap.size() == k && !better(entry, heap.front())) continue;
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), better);
    if (heap.size() > k) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.pop_back();
    }
  }
  std::sort(heap.begin(), heap.end(), better);
  out.node_ints.reserve(k);
  out.scores.reserve(k);
  for (const Entry& e : heap) {
    out.node_ints.push_back(e.node);
    out.scores.push_back(static_cast<double>(e.degree));
  }
  return out;
}

// A component id per position (ids 0 .. count - 1).
struct Components {
  std::vector<uint32_t> ids;
  uint32_t count = 0;
};

// Component ids of `n` positions whose union-find roots `root(i)` gives
// (each below n): ids in order of each component's first position.
template <class Root>
Components label_components(size_t n, Root&& root) {
  constexpr uint32_t kUnlabelled = std::numeric_limits<uint32_t>::max();
  Components c;
  c.ids.resize(n);
  std::vector<uint32_t> label(n, kUnlabelled);
  for (size_t i = 0; i < n; ++i) {
    uint32_t& l = label[root(i)];
    if (l == kUnlabelled) l = c.count++;
    c.ids[i] = l;
  }
  return c;
}

// The offsets of `g` (its nodes set, capacity reused) from each position's
// list length in `count`, which is left as the lists' starts.
inline void lay_out_offsets(RankingGraph* g, std::vector<uint64_t>* count) {
  const size_t n = g->nodes.size();
  std::vector<uint64_t>& c = *count;
  g->offsets.resize(n + 1);
  g->offsets[0] = 0;
  for (size_t p = 0; p < n; ++p) {
    g->offsets[p + 1] = g->offsets[p] + c[p];
    c[p] = g->offsets[p];
  }
}

// The offsets and targets of `g` (its nodes set, capacity reused) by a
// counting sort: `count` holds each position's list length (it is left as
// the lists' ends) and `for_each_edge(f)` calls f(source, target) for every
// edge in order; each edge goes to the end of its source's list so far and,
// when `undirected`, its target's too.
template <class ForEachEdge>
void lay_out_lists(RankingGraph* g, std::vector<uint64_t>* count,
                   bool undirected, ForEachEdge&& for_each_edge) {
  lay_out_offsets(g, count);
  std::vector<uint64_t>& cursor = *count;
  g->targets.resize(g->offsets.back());
  uint32_t* targets = g->targets.data();
  for_each_edge([&](uint32_t s, uint32_t t) {
    targets[cursor[s]++] = t;
    if (undirected) targets[cursor[t]++] = s;
  });
}

// The scope options every ranking walk takes. seeds_opaque, when present,
// wins over seeds; scope_depth defaults to 2 and counts only with seeds.
struct RankingScope {
  std::optional<std::vector<uint64_t>> seeds;
  std::optional<std::span<const uint8_t>> seeds_opaque;  // not owned
  std::optional<uint32_t> scope_depth;
};

// The nodes of a components walk in position order with their ids.
struct ComponentsResult {
  std::vector<uint64_t> node_ints;
  Components components;
};

// Weak components over the adjacency as given (the walk puts every edge
// both ways; a list's direction is ignored): union-find with path halving;
// ids in order of each component's first position.
Components weak_components(const RankingGraph& graph);
// Strong components over the directed adjacency: Tarjan with an explicit
// call stack; ids in completion order (a component reached from another
// has the smaller id).
Components strong_components(const RankingGraph& graph);

}  // namespace tavrin::graph
