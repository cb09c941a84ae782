// Shortest path and neighbourhood sampling of GraphAdjacencyIndex: walks
// that always see the graph through the endpoints as of a generation, with
// the backing's current generation pinned while they run.
#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "graph/adjacency/graph_adjacency_index.h"

namespace tavrin::graph {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

}  // namespace

uint64_t sample_seed(std::optional<double> seed) {
  if (!seed || !std::isfinite(*seed) || *seed < 0) return 0;
  if (*seed >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(*seed);
}

uint64_t splitmix64_next(uint64_t& state) {
  state += kGolden;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

size_t choose_sample_edges(std::vector<GraphEdge>& edges, uint64_t node,
                           uint64_t seed, uint32_t fanout) {
  const size_t n = edges.size();
  if (n <= fanout) return n;
  if (fanout == 0) return 0;
  uint64_t state = (node * kGolden) ^ seed;
  for (size_t i = 0; i < fanout; ++i) {
    const uint64_t z = splitmix64_next(state);
    const size_t j = i + static_cast<size_t>(z % (n - i));
    std::swap(edges[i], edges[j]);
  }
  std::sort(edges.begin(), edges.begin() + fanout);
  return fanout;
}

Result<std::optional<ShortestPath>> GraphAdjacencyIndex::shortest_path(
    uint64_t from, uint64_t to, const ShortestPathOptions& options,
    uint64_t as_of) {
  auto pin = endpoints_->pin_current_generation();
  const WalkDirection walk = WalkDirection::of(options.direction);
  std::unordered_set<uint16_t> types;
  for (uint32_t t : options.verb_types) types.insert(static_cast<uint16_t>(t));
  if (from == to) return std::optional<ShortestPath>(ShortestPath{{from}, {}});

  struct Parent {
    uint64_t node;
    uint64_t verb;
    uint64_t hops;
  };
  std::unordered_map<uint64_t, Parent> parent;
  parent.emplace(from, Parent{from, 0, 0});
  std::deque<uint64_t> queue{from};
  std::vector<NeighborEdge> candidates;
  while (!queue.empty()) {
    const uint64_t node = queue.front();
    queue.pop_front();
    const uint64_t d = parent.at(node).hops;
    if (options.max_depth && d >= *options.max_depth) continue;
    candidates.clear();
    if (walk.out) {
      auto out = out_edges_at(*serving_, node, as_of);
      if (!out) return out.error();
      candidates = std::move(*out);
    }
    if (walk.in) {
      auto in = in_edges_at(*serving_, node, as_of);
      if (!in) return in.error();
      candidates.insert(candidates.end(), in->begin(), in->end());
    }
    std::sort(candidates.begin(), candidates.end());
    for (const NeighborEdge& c : candidates) {
      if (!types.empty() && types.count(c.verb_type) == 0) continue;
      if (!parent.try_emplace(c.neighbour, Parent{node, c.verb, d + 1}).second)
        continue;
      if (c.neighbour != to) {
        queue.push_back(c.neighbour);
        continue;
      }
      ShortestPath path;
      for (uint64_t at = to; at != from;) {
        const Parent& p = parent.at(at);
        path.nodes.push_back(at);
        path.verbs.push_back(p.verb);
        at = p.node;
      }
      path.nodes.push_back(from);
      std::reverse(path.nodes.begin(), path.nodes.end());
      std::reverse(path.verbs.begin(), path.verbs.end());
      return std::optional<ShortestPath>(std::move(path));
    }
  }
  return std::optional<ShortestPath>();
}

Result<TraversalResult> GraphAdjacencyIndex::neighborhood_sample(
    std::vector<uint64_t> seeds, const SampleOptions& options, uint64_t as_of) {
  auto pin = endpoints_->pin_current_generation();
  const WalkDirection walk = WalkDirection::of(options.direction);
  const size_t node_cap = options.max_nodes ? options.max_nodes : SIZE_MAX;
  const uint64_t seed = sample_seed(options.seed);

  TraversalResult r;
  std::unordered_set<uint64_t> visited;
  std::unordered_set<uint64_t> recorded;
  std::vector<uint64_t> frontier;
  std::sort(seeds.begin(), seeds.end());
  for (uint64_t s : seeds) {
    if (visited.count(s) != 0) continue;
    if (r.nodes.size() >= node_cap) {
      r.truncated = true;
      break;
    }
    visited.insert(s);
    r.nodes.push_back(s);
    if (options.include_depth) r.node_depth.push_back(0);
    frontier.push_back(s);
  }
  std::vector<uint64_t> next;
  for (uint64_t level = 1; level <= options.depth; ++level) {
    if (frontier.empty() || r.nodes.size() >= node_cap) break;
    const uint8_t depth_byte =
        static_cast<uint8_t>(std::min<uint64_t>(level, 255));
    next.clear();
    for (uint64_t v : frontier) {
      auto edges = incident_edges_at(*serving_, v, as_of, walk.out, walk.in);
      if (!edges) return edges.error();
      const size_t taken = choose_sample_edges(*edges, v, seed, options.fanout);
      for (size_t i = 0; i < taken; ++i) {
        const GraphEdge& e = (*edges)[i];
        if (recorded.insert(e.verb).second) {
          r.edge_sources.push_back(e.source);
          r.edge_targets.push_back(e.target);
          r.edge_verbs.push_back(e.verb);
          r.edge_types.push_back(e.verb_type);
        }
        const uint64_t neighbour = e.source != v ? e.source : e.target;
        if (visited.count(neighbour) != 0) continue;
        if (r.nodes.size() >= node_cap) {
          r.truncated = true;
          return r;
        }
        visited.insert(neighbour);
        r.nodes.push_back(neighbour);
        if (options.include_depth) r.node_depth.push_back(depth_byte);
        next.push_back(neighbour);
      }
    }
    frontier.swap(next);
  }
  return r;
}

}  // namespace tavrin::graph
