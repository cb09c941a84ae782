// Shortest path and neighbourhood sampling of GraphAdjacencyIndex: walks
// that always see the graph through the endpoints as of a generation, with
// the backing's current generation pinned while they run.
#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>

#include "graph/adjacency/graph_adjacency_index.h"
#include "graph/flat_id_map.h"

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

namespace {

// The hop count and verbs of a path search. `step(node, forward,
// ascending)` gives the edges a walk may take from `node` (forward) or the
// edges that lead a walk into it (backward, each with the node it comes
// from as its neighbour), only of the allowed types, ascending when asked;
// they last until the next step.
using NodeSet = FlatIdSet;

// Breadth first from `from`, each node's edges in ascending order, a node
// reached first by the earliest edge that meets it: the path to `to` this
// finds is the one the search reports. With `only`, nodes outside it are
// never entered; when `only` holds every node of every shortest path the
// answer is the same, as every node that reaches a shortest-path node first
// lies on a shortest path itself.
template <class Step>
Result<std::optional<ShortestPath>> breadth_first_path(
    uint64_t from, uint64_t to, std::optional<uint32_t> max_depth,
    const NodeSet* only, Step& step) {
  struct Parent {
    uint64_t node;
    uint64_t verb;
    uint64_t hops;
  };
  FlatIdMap<Parent> parent;
  parent.try_emplace(from, Parent{from, 0, 0});
  std::vector<uint64_t> queue{from};
  std::vector<NeighborEdge> inside;
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint64_t node = queue[head];
    const uint64_t d = parent.find(node)->hops;
    if (max_depth && d >= *max_depth) continue;
    // With `only`, the few edges into it are kept first and sorted alone.
    auto candidates = step(node, true, only == nullptr);
    if (!candidates) return candidates.error();
    std::span<const NeighborEdge> edges = *candidates;
    if (only) {
      inside.clear();
      for (const NeighborEdge& c : edges)
        if (only->contains(c.neighbour)) inside.push_back(c);
      std::sort(inside.begin(), inside.end());
      edges = inside;
    }
    for (const NeighborEdge& c : edges) {
      if (!parent.try_emplace(c.neighbour, Parent{node, c.verb, d + 1}).second)
        continue;
      if (c.neighbour != to) {
        queue.push_back(c.neighbour);
        continue;
      }
      ShortestPath path;
      for (uint64_t at = to; at != from;) {
        const Parent& p = *parent.find(at);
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

// Every node on a shortest path from `from` to `to` (from != to) within
// `max_depth` hops, or none when there is no such path. Searches from both
// ends at once, a level at a time from the smaller frontier, until the two
// meet, then walks back from the meeting nodes to both ends.
template <class Step>
Result<std::optional<NodeSet>> shortest_path_nodes(
    uint64_t from, uint64_t to, std::optional<uint32_t> max_depth, Step& step) {
  using Distances = FlatIdMap<uint64_t>;
  Distances from_from, from_to;
  from_from.try_emplace(from, 0);
  from_to.try_emplace(to, 0);
  std::vector<uint64_t> ahead{from}, behind{to}, next, meets;
  uint64_t reach_ahead = 0, reach_behind = 0;
  while (meets.empty()) {
    if (ahead.empty() || behind.empty()) return std::optional<NodeSet>();
    // Any path met now is reach_ahead + reach_behind + 1 hops long.
    if (max_depth && reach_ahead + reach_behind >= *max_depth)
      return std::optional<NodeSet>();
    const bool forward = ahead.size() <= behind.size();
    std::vector<uint64_t>& frontier = forward ? ahead : behind;
    Distances& mine = forward ? from_from : from_to;
    const Distances& theirs = forward ? from_to : from_from;
    const uint64_t hops = (forward ? reach_ahead : reach_behind) + 1;
    next.clear();
    for (uint64_t node : frontier) {
      auto edges = step(node, forward, false);
      if (!edges) return edges.error();
      for (const NeighborEdge& e : *edges) {
        if (!mine.try_emplace(e.neighbour, hops).second) continue;
        next.push_back(e.neighbour);
        if (theirs.contains(e.neighbour)) meets.push_back(e.neighbour);
      }
    }
    frontier.swap(next);
    (forward ? reach_ahead : reach_behind) = hops;
  }
  // The meeting nodes lie reach_ahead hops from `from`, reach_behind hops
  // from `to`. Walk back to each end keeping only nodes one hop nearer.
  NodeSet on_path;
  for (uint64_t node : meets) on_path.insert(node);
  for (bool forward : {false, true}) {
    const Distances& dist = forward ? from_to : from_from;
    std::vector<uint64_t> level = meets;
    for (uint64_t hops = forward ? reach_behind : reach_ahead; hops > 0;
         --hops) {
      next.clear();
      for (uint64_t node : level) {
        auto edges = step(node, forward, false);
        if (!edges) return edges.error();
        for (const NeighborEdge& e : *edges) {
          const uint64_t* d = dist.find(e.neighbour);
          if (d == nullptr || *d != hops - 1) continue;
          if (on_path.insert(e.neighbour)) next.push_back(e.neighbour);
        }
      }
      level.swap(next);
    }
  }
  return std::optional<NodeSet>(std::move(on_path));
}

}  // namespace

Result<std::optional<ShortestPath>> GraphAdjacencyIndex::shortest_path(
    uint64_t from, uint64_t to, const ShortestPathOptions& options,
    uint64_t as_of) {
  auto pin = endpoints_->pin_current_generation();
  const WalkDirection walk = WalkDirection::of(options.direction);
  std::unordered_set<uint16_t> types;
  for (uint32_t t : options.verb_types) types.insert(static_cast<uint16_t>(t));
  if (from == to) return std::optional<ShortestPath>(ShortestPath{{from}, {}});

  const GraphGeneration& gen = *serving_;
  // A walk leaves a node by its out-edges ("out") and its in-edges ("in");
  // backward, a node is entered by the reverse ones.
  // The edges land in one buffer that each step reuses (a step's edges are
  // used up before the next step). Ascending only when asked: the search
  // for the nodes on shortest paths gathers sets and needs no order.
  std::vector<NeighborEdge> buffer;
  auto step = [&](uint64_t node, bool forward,
                  bool ascending) -> Result<std::span<const NeighborEdge>> {
    buffer.clear();
    for (bool out : {true, false}) {
      if (!(out ? walk.out : walk.in)) continue;
      const size_t mid = buffer.size();
      TAVRIN_RETURN_IF_ERROR(
          edges_into(gen, node, as_of, out == forward, ascending, &buffer));
      if (ascending && mid != 0)
        std::inplace_merge(buffer.begin(),
                           buffer.begin() + static_cast<ptrdiff_t>(mid),
                           buffer.end());
    }
    if (!types.empty())
      std::erase_if(buffer, [&](const NeighborEdge& e) {
        return types.count(e.verb_type) == 0;
      });
    return std::span<const NeighborEdge>(buffer);
  };
  // Now, a read is refused only when the endpoints store refuses them all;
  // the plain search then reports what it meets first. As of an older
  // generation single verbs may be refused: the plain search alone decides.
  if (as_of == kCurrentGeneration) {
    auto nodes = shortest_path_nodes(from, to, options.max_depth, step);
    if (nodes) {
      if (!nodes->has_value()) return std::optional<ShortestPath>();
      return breadth_first_path(from, to, options.max_depth, &**nodes, step);
    }
  }
  return breadth_first_path(from, to, options.max_depth, nullptr, step);
}

Result<TraversalResult> GraphAdjacencyIndex::neighborhood_sample(
    std::vector<uint64_t> seeds, const SampleOptions& options, uint64_t as_of) {
  auto pin = endpoints_->pin_current_generation();
  const WalkDirection walk = WalkDirection::of(options.direction);
  const size_t node_cap = options.max_nodes ? options.max_nodes : SIZE_MAX;
  const uint64_t seed = sample_seed(options.seed);

  TraversalResult r;
  FlatIdSet visited;
  FlatIdSet recorded;
  std::vector<uint64_t> frontier;
  std::sort(seeds.begin(), seeds.end());
  for (uint64_t s : seeds) {
    if (visited.contains(s)) continue;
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
        if (recorded.insert(e.verb)) {
          r.edge_sources.push_back(e.source);
          r.edge_targets.push_back(e.target);
          r.edge_verbs.push_back(e.verb);
          r.edge_types.push_back(e.verb_type);
        }
        const uint64_t neighbour = e.source != v ? e.source : e.target;
        if (visited.contains(neighbour)) continue;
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
