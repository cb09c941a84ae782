// Values of the graph index's reads and walks: neighbour steps, traversal
// settings and results, shortest paths and samples.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::graph {

// One verb met from a node: the entity at its other end, the verb int and
// the verb type of its endpoints. Lists are ascending by the three fields.
struct NeighborEdge {
  uint64_t neighbour = 0;
  uint64_t verb = 0;
  uint16_t verb_type = 0;
  friend auto operator<=>(const NeighborEdge&, const NeighborEdge&) = default;
};

// One verb in its real direction. Lists are ascending by the four fields.
struct GraphEdge {
  uint64_t source = 0;
  uint64_t target = 0;
  uint64_t verb = 0;
  uint16_t verb_type = 0;
  friend auto operator<=>(const GraphEdge&, const GraphEdge&) = default;
};

// Which way a walk follows verbs: exactly "out" only leaving ones, exactly
// "in" only entering ones, any other text both.
struct WalkDirection {
  bool out = true;
  bool in = true;
  static WalkDirection of(std::string_view text) {
    return WalkDirection{text != "in", text != "out"};
  }
};

// The window of a point read over n ascending ints: a non-zero offset
// starts the slice at min(offset, n); the limit (when given) bounds its
// length. Offset 0 is no offset.
struct ReadWindow {
  std::optional<uint32_t> limit;
  std::optional<uint32_t> offset;
};

struct TraverseOptions {
  std::string direction;
  uint32_t depth = 0;
  std::vector<uint32_t> verb_types;  // values above 126 are ignored
  uint32_t max_nodes = 0;            // 0: unbounded
  uint32_t max_edges = 0;            // 0: unbounded
  bool include_edges = true;
  bool include_depth = true;
};

// Nodes in discovery order (with their hop counts, saturated at 255, when
// collected) and the verbs crossed, in four parallel lists.
struct TraversalResult {
  std::vector<uint64_t> nodes;
  std::vector<uint8_t> node_depth;
  std::vector<uint64_t> edge_sources;
  std::vector<uint64_t> edge_targets;
  std::vector<uint64_t> edge_verbs;
  std::vector<uint16_t> edge_types;
  bool truncated = false;
};

struct ShortestPathOptions {
  std::string direction = "both";
  std::vector<uint32_t> verb_types;  // each taken modulo 65536; empty: all
  std::optional<uint32_t> max_depth;
};

struct ShortestPath {
  std::vector<uint64_t> nodes;  // from .. to
  std::vector<uint64_t> verbs;  // one per hop
};

struct SampleOptions {
  std::string direction = "both";
  uint32_t depth = 0;
  uint32_t fanout = 0;
  std::optional<double> seed;  // NaN, negative or infinite: 0
  uint32_t max_nodes = 0;      // 0: unbounded
  bool include_depth = true;
};

// The generator seed of a sample: a finite non-negative value truncated
// toward zero (2^64 and beyond saturate); anything else 0.
uint64_t sample_seed(std::optional<double> seed);

// One SplitMix64 step: advances `state` and returns the mixed output.
uint64_t splitmix64_next(uint64_t& state);

// Picks `fanout` of `edges` in place (partial Fisher-Yates driven by
// SplitMix64 from node * golden-ratio XOR seed) and sorts the chosen prefix;
// returns how many are taken (all when there are no more than fanout).
size_t choose_sample_edges(std::vector<GraphEdge>& edges, uint64_t node,
                           uint64_t seed, uint32_t fanout);

}  // namespace tavrin::graph
