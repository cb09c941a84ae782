// WholeGraphTally: the live edges of a graph kept current through adds, so
// that whole-graph analyses of the current state need no walk of the trees.
//
// Each entity met gets a dense number in the order the adds met it, with
// its out- and in-degree, its union-find parent (weak components kept
// through the adds) and the key of the first meeting a whole-graph
// collection would give it: the smallest source among its in-edges, or the
// entity itself when it has an out-edge and is smaller. Collections number
// entities by (that key, met as a target, entity int), so the tally sorts
// its numbers that way when asked and afterwards re-places only the
// entities whose first meeting later adds moved. The edges themselves are
// kept as pairs of numbers in add order; a collection's adjacency is laid
// out from them with a counting sort.
//
// The tally answers as a collection of the state it has taken every add
// of: PageRank over its graph gives the same scores, bit for bit (a
// target's shares are summed in source position order either way), weak
// components the same ids, degree rankings the same order. What it cannot
// take (a removal, an endpoint moved, a table loaded) is for its owner to
// see: it then drops the tally.
//
// Not synchronised: its owner locks around every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "graph/adjacency/graph_ranking.h"
#include "graph/adjacency/position_index.h"

namespace tavrin::graph {

class WholeGraphTally {
 public:
  WholeGraphTally() = default;
  WholeGraphTally(const WholeGraphTally&) = delete;
  WholeGraphTally& operator=(const WholeGraphTally&) = delete;

  // The tally of a directed whole-graph collection and the positions it
  // gave (first keys included): its numbers are the collection's positions.
  static std::unique_ptr<WholeGraphTally> from_collection(
      const RankingGraph& directed, const PositionIndex& positions);

  // Takes one new live edge. False when it cannot (an entity count or a
  // degree beyond u32): the tally is then unusable.
  bool take(uint64_t source, uint64_t target);
  // Starts loading the two entities' slots, for a take() soon after.
  void prefetch(uint64_t source, uint64_t target) const {
    numbers_.prefetch(source);
    numbers_.prefetch(target);
  }

  size_t node_count() const { return nodes_.size(); }
  uint64_t edge_count() const { return edge_count_; }

  // The whole graph as PageRank reads it, as from a collection of the same
  // state. Kept, with the adjacency it is made from, for the next call
  // until an add or a call of the other direction: a repeat call lays
  // nothing out, and one after adds reuses the arrays.
  const PageRankInput& page_rank_input(bool undirected);
  // Weak components with nodes and ids as over an undirected collection.
  ComponentsResult weak_components();
  RankedNodes top_by_degree(DegreeDirection direction, uint32_t top_k) const;

 private:
  // Edges are kept in blocks of this many, so that growing never copies
  // nor leaves half a block unused.
  static constexpr size_t kBlockEdges = size_t{1} << 16;
  struct Edge {
    uint32_t source;
    uint32_t target;
  };
  // What the tally knows of one numbered entity, in one aligned record so
  // that an add reads and writes one cache line per endpoint for it. The
  // union-find parents stay apart: a components call follows them across
  // every entity, and four bytes each keep that walk in cache.
  struct alignas(32) Node {
    uint64_t entity;
    uint64_t first_key;  // the first meeting's key
    uint32_t out_degree;
    uint32_t in_degree;  // saturates
  };
  static_assert(sizeof(Node) == 32);

  // The whole graph into `g` (its capacity reused) as a collection of the
  // same state gives it: positions, counts and in-degrees the same; each
  // directed list holds the same targets, in add order (PageRank does not
  // depend on a list's order).
  void lay_out(bool undirected, RankingGraph* g);
  // The entity's number, numbering it when new (nullopt past u32).
  std::optional<uint32_t> number(uint64_t entity);
  // Lowers the first-meeting key of `n` to `key` when smaller.
  void meet(uint32_t n, uint64_t key);
  uint32_t find(uint32_t n);
  // Keeps the edge between numbers s and t and joins their components.
  void append_edge(uint32_t s, uint32_t t);
  // Brings order_ to the current first meetings.
  void settle_order();
  // The same, then position_ to order_.
  void settle_positions();
  template <class F>
  void for_each_edge(F&& f) const;

  PositionIndex numbers_;  // its first_keys unused: they are in nodes_
  std::vector<Node> nodes_;
  std::vector<uint32_t> parent_;  // union-find, by number
  std::vector<std::unique_ptr<Edge[]>> blocks_;
  uint64_t edge_count_ = 0;

  // Numbers in collection order as of the last settle; numbers met or
  // moved since are in moved_ (repeats allowed) until order_stale_ says a
  // full sort is cheaper. position_ inverts order_ unless positions_stale_
  // (only the adjacency needs it).
  std::vector<uint32_t> order_;
  std::vector<uint32_t> position_;
  std::vector<uint32_t> moved_;
  bool order_stale_ = true;
  bool positions_stale_ = true;

  // page_rank_input's arrays: current while pagerank_edges_ is edge_count_
  // and pagerank_undirected_ the direction asked.
  RankingGraph pagerank_graph_;
  PageRankInput pagerank_input_;
  std::optional<uint64_t> pagerank_edges_;
  bool pagerank_undirected_ = false;
};

}  // namespace tavrin::graph
