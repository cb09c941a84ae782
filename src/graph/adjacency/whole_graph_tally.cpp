/*
 * Takes edges one at a time into flat arrays and derives order, adjacency, components and degree
 * rankings from them on request. take() numbers both ends, counts degrees, lowers first keys and
 * appends the pair. A number never changes once given, so edges and union-find parents hold
 * numbers, while adjacency and components come out by position. order_ and position_ are settled
 * only by calls that need them, order_ first, and both before an adjacency is laid out.
 */
#include "graph/adjacency/whole_graph_tally.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "common/prefetch.h"

namespace tavrin::graph {
namespace {

constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();
// Moved entities re-placed by a merge at most, at least this many or a
// sixteenth of all: beyond, one sort of everything costs less.
constexpr size_t kFewMoved = 4096;

// A number with what orders it: the first meeting's key, then whether it
// was met as a target (its key is another entity), then the entity int.
struct Placed {
  uint64_t key;
  uint64_t entity;
  uint32_t number;
  // Entity ints are distinct, so no two numbers tie. Under key 5, entity 5 itself comes before
  // entity 3, which has that key as a target of 5.
  bool operator<(const Placed& o) const {
    if (key != o.key) return key < o.key;
    const bool as_target = key != entity, o_as_target = o.key != o.entity;
    if (as_target != o_as_target) return o_as_target;
    return entity < o.entity;
  }
};

}  // namespace

std::unique_ptr<WholeGraphTally> WholeGraphTally::from_collection(
    const RankingGraph& directed, const PositionIndex& positions) {
  auto tally = std::make_unique<WholeGraphTally>();
  const size_t n = directed.size();
  if (n >= kMaxCount) return nullptr;
  tally->numbers_ = positions;
  tally->numbers_.first_keys.clear();
  tally->numbers_.first_keys.shrink_to_fit();
  tally->nodes_.resize(n);
  tally->parent_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t length = directed.out_length(i);
    if (length >= kMaxCount) return nullptr;
    tally->nodes_[i] = Node{.entity = directed.nodes[i],
                            .first_key = positions.first_keys[i],
                            .out_degree = static_cast<uint32_t>(length),
                            .in_degree = directed.in_degree[i]};
    tally->parent_[i] = static_cast<uint32_t>(i);
  }
  // Not take(): the degrees came with the collection, and take() would count them again.
  for (size_t s = 0; s < n; ++s) {
    for (uint64_t k = directed.offsets[s]; k < directed.offsets[s + 1]; ++k) {
      tally->append_edge(static_cast<uint32_t>(s), directed.targets[k]);
    }
  }
  tally->order_.resize(n);
  std::iota(tally->order_.begin(), tally->order_.end(), 0u);
  tally->position_ = tally->order_;
  tally->order_stale_ = false;
  tally->positions_stale_ = false;
  return tally;
}

// Offers the next free number, nodes_.size(), and uses it only when the entity is new. A new node
// starts with the largest key so that its first meeting can lower it.
std::optional<uint32_t> WholeGraphTally::number(uint64_t entity) {
  const size_t n = nodes_.size();
  if (n >= kMaxCount) return std::nullopt;
  const auto [at, added] =
      numbers_.find_or_add(entity, static_cast<uint32_t>(n));
  if (!added) return at;
  nodes_.push_back(Node{.entity = entity,
                        .first_key = std::numeric_limits<uint64_t>::max(),
                        .out_degree = 0,
                        .in_degree = 0});
  parent_.push_back(at);
  // The number is not in order_ yet, and meet() records nothing for a key equal to the initial
  // maximum, so it is recorded here. A stale order needs no record: the full sort covers every
  // number.
  if (!order_stale_) moved_.push_back(at);
  return at;
}

void WholeGraphTally::meet(uint32_t n, uint64_t key) {
  uint64_t& first = nodes_[n].first_key;
  if (key >= first) return;
  first = key;
  if (order_stale_) return;
  moved_.push_back(n);
  if (moved_.size() > std::max(kFewMoved, nodes_.size() / 16)) {
    order_stale_ = true;
    moved_.clear();
  }
}

// Path halving: each step points a number at its grandparent, which shortens later walks.
// append_edge() keeps the smaller root, so the walk ends at the component's smallest number.
uint32_t WholeGraphTally::find(uint32_t n) {
  while (parent_[n] != n) {
    parent_[n] = parent_[parent_[n]];
    n = parent_[n];
  }
  return n;
}

bool WholeGraphTally::take(uint64_t source, uint64_t target) {
  const auto s = number(source);
  if (!s) return false;
  const auto t = number(target);
  if (!t) return false;
  // Both records load side by side rather than one miss after another.
  prefetch_for_read(&nodes_[*s]);
  prefetch_for_read(&nodes_[*t]);
  prefetch_for_read(&parent_[*s]);
  prefetch_for_read(&parent_[*t]);
  // An out-degree has to stay exact because lay_out() takes list lengths from it, so a full one
  // refuses the edge; an in-degree may saturate.
  if (nodes_[*s].out_degree == kMaxCount) return false;
  ++nodes_[*s].out_degree;
  if (nodes_[*t].in_degree != kMaxCount) ++nodes_[*t].in_degree;
  // Both ends are met under the source. take(7, 3) gives 7 and 3 the key 7; a later take(2, 7)
  // lowers 7 to key 2, and 3 keeps 7.
  meet(*s, source);
  meet(*t, source);
  append_edge(*s, *t);
  return true;
}

void WholeGraphTally::append_edge(uint32_t s, uint32_t t) {
  const uint32_t a = find(s), b = find(t);
  if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  if (edge_count_ % kBlockEdges == 0)
    blocks_.push_back(std::make_unique<Edge[]>(kBlockEdges));
  blocks_.back()[edge_count_ % kBlockEdges] = Edge{s, t};
  ++edge_count_;
}

// Visits edges in add order. The last block may be part full, so `left` bounds it: 70,000 edges
// are read as 65,536 and then 4,464.
template <class F>
void WholeGraphTally::for_each_edge(F&& f) const {
  uint64_t left = edge_count_;
  for (const auto& block : blocks_) {
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(left, kBlockEdges));
    for (size_t i = 0; i < count; ++i) f(block[i]);
    left -= count;
  }
}

void WholeGraphTally::settle_order() {
  const size_t n = nodes_.size();
  auto placed = [&](uint32_t m) {
    return Placed{nodes_[m].first_key, nodes_[m].entity, m};
  };
  if (order_stale_) {
    std::vector<Placed> all(n);
    for (size_t m = 0; m < n; ++m) all[m] = placed(static_cast<uint32_t>(m));
    std::sort(all.begin(), all.end());
    order_.resize(n);
    for (size_t p = 0; p < n; ++p) order_[p] = all[p].number;
  } else if (!moved_.empty()) {
    // A number can be listed several times; repeats left in would enter the order more than once.
    std::sort(moved_.begin(), moved_.end());
    moved_.erase(std::unique(moved_.begin(), moved_.end()), moved_.end());
    std::vector<Placed> moved;
    moved.reserve(moved_.size());
    std::vector<uint8_t> is_moved(n, 0);
    for (uint32_t m : moved_) {
      is_moved[m] = 1;
      moved.push_back(placed(m));
    }
    std::sort(moved.begin(), moved.end());
    // The numbers no meeting moved keep their keys, so they stay in order;
    // each moved one goes before the first of them that comes after it.
    std::vector<uint32_t> rest;
    rest.reserve(n);
    for (uint32_t m : order_)
      if (!is_moved[m]) rest.push_back(m);
    // Both lists are sorted, so each search starts where the last one ended: with keys 1, 4, 9
    // kept and 3, 6 moved, the result is 1, 3, 4, 6, 9.
    std::vector<uint32_t> order;
    order.reserve(n);
    auto from = rest.begin();
    for (const Placed& p : moved) {
      const auto at = std::partition_point(
          from, rest.end(), [&](uint32_t m) { return placed(m) < p; });
      order.insert(order.end(), from, at);
      order.push_back(p.number);
      from = at;
    }
    order.insert(order.end(), from, rest.end());
    order_ = std::move(order);
  } else {
    return;
  }
  moved_.clear();
  order_stale_ = false;
  positions_stale_ = true;
}

void WholeGraphTally::settle_positions() {
  settle_order();
  if (!positions_stale_) return;
  position_.resize(order_.size());
  for (size_t p = 0; p < order_.size(); ++p)
    position_[order_[p]] = static_cast<uint32_t>(p);
  positions_stale_ = false;
}

// The edge count serves as a version, since each successful take() adds one edge. The reference
// returned is to a member that a later rebuilding call overwrites.
const PageRankInput& WholeGraphTally::page_rank_input(bool undirected) {
  if (pagerank_edges_ != edge_count_ || pagerank_undirected_ != undirected) {
    lay_out(undirected, &pagerank_graph_);
    graph::page_rank_input(pagerank_graph_, &pagerank_input_);
    pagerank_edges_ = edge_count_;
    pagerank_undirected_ = undirected;
  }
  return pagerank_input_;
}

void WholeGraphTally::lay_out(bool undirected, RankingGraph* out) {
  settle_positions();
  const size_t n = nodes_.size();
  RankingGraph& g = *out;
  g.nodes.resize(n);
  g.in_degree.resize(n);
  std::vector<uint64_t> count(n);
  for (size_t p = 0; p < n; ++p) {
    const Node& node = nodes_[order_[p]];
    g.nodes[p] = node.entity;
    g.in_degree[p] = node.in_degree;
    count[p] = node.out_degree;
  }
  // Undirected lists also hold each edge at its target. Those are counted from the edges, not from
  // in_degree, which may have saturated.
  if (undirected)
    for_each_edge([&](const Edge& e) { ++count[position_[e.target]]; });
  lay_out_lists(&g, &count, undirected, [&](auto&& f) {
    for_each_edge([&](const Edge& e) {
      f(position_[e.source], position_[e.target]);
    });
  });
}

ComponentsResult WholeGraphTally::weak_components() {
  settle_order();
  const size_t n = nodes_.size();
  ComponentsResult r;
  r.node_ints.resize(n);
  for (size_t p = 0; p < n; ++p) r.node_ints[p] = nodes_[order_[p]].entity;
  // The root is a number, not a position; all positions of one component give the same root.
  r.components =
      label_components(n, [&](size_t p) { return find(order_[p]); });
  return r;
}

// Works from the nodes by number, so it needs no settled order and can stay const.
RankedNodes WholeGraphTally::top_by_degree(DegreeDirection direction,
                                           uint32_t top_k) const {
  return top_k_by_degree(
      nodes_.size(), top_k,
      [&](size_t m) {
        return degree_toward(direction, nodes_[m].out_degree,
                             nodes_[m].in_degree);
      },
      [&](size_t m) { return nodes_[m].entity; });
}

}  // namespace tavrin::graph
