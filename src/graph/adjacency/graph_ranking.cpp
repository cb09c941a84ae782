// Ranking walks of GraphAdjacencyIndex (seeds, live edges, the two
// collectors, the pinned analyses), the computations on a RankingGraph and
// the relationship statistics.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <queue>
#include <string>

#include "codecs/json_writer.h"
#include "common/thread_pool.h"
#include "codecs/opaque_id_set.h"
#include "graph/adjacency/graph_adjacency_index.h"
#include "graph/adjacency/position_index.h"
#include "graph/flat_id_map.h"
#include "graph/type_vocabulary.h"

namespace tavrin::graph {
namespace {

constexpr uint64_t kScanBatch = 4096;
// Keys of the tree a worker of a whole-graph collection takes at least:
// fewer are not worth a task.
constexpr uint64_t kKeysPerStretch = 16384;

void add_saturating(uint32_t* counter) {
  if (*counter != std::numeric_limits<uint32_t>::max()) ++*counter;
}

// Sorted, one record per verb int: the only repeats a key's pairs can give
// are a verb's older and newer pair confirming to the same endpoints.
void finish_edges(std::vector<LiveEdge>* edges) {
  std::sort(edges->begin(), edges->end());
  edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
}

// Looks up the endpoints of `verbs` in one backing batch (its lock taken
// once), in order; a refusal is the walk's error.
Status read_endpoints(const VerbEndpointsBacking& backing,
                      std::span<const uint64_t> verbs, uint64_t as_of,
                      std::vector<std::optional<VerbEndpoints>>* found) {
  auto read = backing.get_many_at_generation(verbs, as_of, found);
  if (!read)
    return Status::invalid_argument("verb-endpoints store: " +
                                    read.error().message());
  return Status::ok();
}

// The live edges of `node` from `pairs` and their looked-up endpoints
// (`found[i]` belongs to `pairs[i]`), into `edges` (replaced): out-edges
// (endpoints' source is the node, the target is reported) or in-edges (the
// reverse).
void confirm_found(uint64_t node, std::span<const VerbPair> pairs,
                   std::span<const std::optional<VerbEndpoints>> found,
                   bool out, std::vector<LiveEdge>* edges) {
  edges->clear();
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!found[i].has_value()) continue;
    const VerbEndpoints& ep = *found[i];
    if ((out ? ep.source_int : ep.target_int) != node) continue;
    edges->push_back(LiveEdge{out ? ep.target_int : ep.source_int,
                              pairs[i].verb, ep.verb_type});
  }
  finish_edges(edges);
}

Result<std::vector<LiveEdge>> confirm(const VerbEndpointsBacking& backing,
                                      uint64_t node,
                                      std::span<const VerbPair> pairs,
                                      uint64_t as_of, bool out) {
  std::vector<LiveEdge> edges;
  if (pairs.empty()) return edges;
  std::vector<uint64_t> verbs;
  verbs.reserve(pairs.size());
  for (const VerbPair& p : pairs) verbs.push_back(p.verb);
  std::vector<std::optional<VerbEndpoints>> found;
  TAVRIN_RETURN_IF_ERROR(read_endpoints(backing, verbs, as_of, &found));
  edges.reserve(pairs.size());
  confirm_found(node, pairs, found, out, &edges);
  return edges;
}

Result<std::vector<LiveEdge>> ranking_step(const VerbEndpointsBacking& backing,
                                   const PairLsmTree& tree, uint64_t node,
                                   uint64_t as_of, bool out) {
  thread_local std::vector<VerbPair> pairs;
  if (!tree.get_into(node, &pairs)) return std::vector<LiveEdge>{};
  return confirm(backing, node, pairs, as_of, out);
}

// Calls `f(key, edges)` with the live out-edges of every key of the tree
// from `start` up to below `stop` (to the end when absent) that has any,
// ascending: the edges live_out_edges gives, each scan batch confirmed with
// one endpoints lookup.
template <class F>
Status scan_live_out_edges(const VerbEndpointsBacking& backing,
                           const PairLsmTree& tree, uint64_t as_of,
                           uint64_t start, std::optional<uint64_t> stop,
                           F&& f) {
  std::vector<uint64_t> verbs;
  std::vector<std::optional<VerbEndpoints>> found;
  std::vector<LiveEdge> edges;
  PairLsmTree::ScanRows rows;
  for (;;) {
    tree.scan_into(start, kScanBatch, &rows);
    bool last_batch = rows.size() < kScanBatch;
    size_t count = rows.size();
    if (stop) {
      count = static_cast<size_t>(
          std::lower_bound(rows.keys.begin(), rows.keys.end(), *stop) -
          rows.keys.begin());
      last_batch = last_batch || count < rows.size();
    }
    const size_t value_end = count == 0 ? 0 : rows.ends[count - 1];
    verbs.clear();
    for (size_t i = 0; i < value_end; ++i) verbs.push_back(rows.values[i].verb);
    if (!verbs.empty())
      TAVRIN_RETURN_IF_ERROR(read_endpoints(backing, verbs, as_of, &found));
    for (size_t i = 0; i < count; ++i) {
      const size_t at = rows.begin_of(i);
      const std::span<const VerbPair> values = rows.values_of(i);
      confirm_found(rows.keys[i], values,
                    std::span<const std::optional<VerbEndpoints>>(
                        found.data() + at, values.size()),
                    true, &edges);
      if (!edges.empty()) f(rows.keys[i], std::span<const LiveEdge>(edges));
    }
    if (last_batch) return Status::ok();
    uint64_t last = rows.keys.back();
    if (last == std::numeric_limits<uint64_t>::max()) return Status::ok();
    start = last + 1;
  }
}

// The live out-edges of one stretch of keys, gathered by one worker: the
// keys that have any, ascending, each with its targets in walk order.
struct CollectedStretch {
  std::vector<uint64_t> keys;
  std::vector<uint64_t> ends;  // keys[i]'s targets end at ends[i]
  std::vector<uint64_t> targets;
  Status status = Status::ok();
};

// Whole-graph collections kept at once (directed and undirected, two as_of).
constexpr size_t kKeptWholeGraphs = 4;

// One edge between two positions of a RankingGraph being built.
struct PositionEdge {
  uint32_t source;
  uint32_t target;
};

// Counts (offsets, in_degree) and, with adjacency, the targets of `g` from
// its edges in walk order; `undirected` lays every edge out both ways.
void lay_out_edges(RankingGraph* g, std::span<const PositionEdge> edges,
                   bool undirected, bool with_adjacency) {
  const size_t n = g->nodes.size();
  std::vector<uint64_t> count(n, 0);
  g->in_degree.assign(n, 0);
  for (const PositionEdge& e : edges) {
    ++count[e.source];
    add_saturating(&g->in_degree[e.target]);
    if (undirected) ++count[e.target];
  }
  if (!with_adjacency) {
    lay_out_offsets(g, &count);
    return;
  }
  lay_out_lists(g, &count, undirected, [&](auto&& f) {
    for (const PositionEdge& e : edges) f(e.source, e.target);
  });
}

}  // namespace

// ---- Seeds and edges.

Result<std::optional<std::vector<uint64_t>>>
GraphAdjacencyIndex::resolve_ranking_seeds(
    const std::optional<std::vector<uint64_t>>& seeds,
    const std::optional<std::span<const uint8_t>>& seeds_opaque) {
  std::vector<uint64_t> list;
  if (seeds_opaque) {
    auto set = codecs::OpaqueIdSet::decode(*seeds_opaque);
    if (!set) return set.error();
    list = set->to_vector();
  } else if (seeds) {
    list = *seeds;
  }
  if (list.empty()) return std::optional<std::vector<uint64_t>>{};
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return std::optional<std::vector<uint64_t>>(std::move(list));
}

Result<std::vector<LiveEdge>> GraphAdjacencyIndex::live_out_edges(
    uint64_t source, std::span<const VerbPair> pairs, uint64_t as_of) const {
  return confirm(*endpoints_, source, pairs, as_of, true);
}

void live_out_edges_from(uint64_t source, std::span<const VerbPair> pairs,
                         std::span<const std::optional<VerbEndpoints>> found,
                         std::vector<LiveEdge>* edges) {
  confirm_found(source, pairs, found, true, edges);
}

// ---- Collectors.

Result<RankingGraph> GraphAdjacencyIndex::collect_whole_graph(
    uint64_t as_of, bool undirected, bool with_adjacency) const {
  PositionIndex pos;
  return collect_whole_graph(as_of, undirected, with_adjacency, &pos);
}

Result<RankingGraph> GraphAdjacencyIndex::collect_whole_graph(
    uint64_t as_of, bool undirected, bool with_adjacency,
    PositionIndex* positions) const {
  RankingGraph g;
  PositionIndex& pos = *positions;
  uint64_t visiting = 0;
  auto position = [&](uint64_t entity) {
    auto [at, inserted] =
        pos.find_or_add(entity, static_cast<uint32_t>(g.nodes.size()));
    if (inserted) {
      g.nodes.push_back(entity);
      pos.first_keys.push_back(visiting);
    }
    return at;
  };
  // Stretches of keys scanned and confirmed on the pool, then numbered in
  // key order: positions in order of first appearance, and the edges
  // between them in walk order for the counts and the adjacency, as one
  // scan of the whole tree gives them.
  const PairLsmTree& tree = serving_->verbs_source();
  const std::vector<uint64_t> splits =
      tree.key_splits(4 * pool_concurrency(), kKeysPerStretch);
  std::vector<CollectedStretch> stretches(splits.size() + 1);
  parallel_for(0, stretches.size(), 1, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      CollectedStretch& c = stretches[k];
      const uint64_t start = k == 0 ? 0 : splits[k - 1];
      const std::optional<uint64_t> stop =
          k < splits.size() ? std::optional<uint64_t>(splits[k])
                            : std::nullopt;
      c.status = scan_live_out_edges(
          *endpoints_, tree, as_of, start, stop,
          [&](uint64_t key, std::span<const LiveEdge> live) {
            c.keys.push_back(key);
            for (const LiveEdge& e : live) c.targets.push_back(e.target);
            c.ends.push_back(c.targets.size());
          });
    }
  });
  size_t edge_count = 0;
  for (const CollectedStretch& c : stretches) {
    TAVRIN_RETURN_IF_ERROR(c.status);
    edge_count += c.targets.size();
  }
  std::vector<PositionEdge> edges;
  edges.reserve(edge_count);
  // The targets' slots are loaded a few edges ahead: they lie all over.
  constexpr size_t kAhead = 16;
  for (const CollectedStretch& c : stretches) {
    size_t at = 0;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      visiting = c.keys[i];
      const uint32_t s = position(visiting);
      for (; at < c.ends[i]; ++at) {
        if (at + kAhead < c.targets.size()) pos.prefetch(c.targets[at + kAhead]);
        edges.push_back(PositionEdge{s, position(c.targets[at])});
      }
    }
  }
  lay_out_edges(&g, edges, undirected, with_adjacency);
  return g;
}

Result<RankingGraph> GraphAdjacencyIndex::collect_scoped_graph(
    std::span<const uint64_t> seeds, uint32_t depth, uint64_t as_of,
    bool undirected, bool with_adjacency) const {
  const GraphGeneration& gen = *serving_;
  FlatIdSet visited;
  std::vector<uint64_t> reached(seeds.begin(), seeds.end());
  for (uint64_t seed : seeds) visited.insert(seed);
  std::vector<uint64_t> frontier(seeds.begin(), seeds.end());
  for (uint32_t round = 0; round < depth && !frontier.empty(); ++round) {
    std::vector<uint64_t> next;
    for (uint64_t node : frontier) {
      for (bool out : {true, false}) {
        auto edges =
            ranking_step(*endpoints_, out ? gen.verbs_source() : gen.verbs_target(),
                 node, as_of, out);
        if (!edges) return edges.error();
        for (const LiveEdge& e : *edges)
          if (visited.insert(e.target)) {
            next.push_back(e.target);
            reached.push_back(e.target);
          }
      }
    }
    frontier = std::move(next);
  }
  RankingGraph g;
  g.nodes = std::move(reached);
  std::sort(g.nodes.begin(), g.nodes.end());
  const size_t n = g.nodes.size();
  FlatIdMap<uint32_t> pos;
  pos.reserve(n);
  for (size_t i = 0; i < n; ++i)
    pos.try_emplace(g.nodes[i], static_cast<uint32_t>(i));
  std::vector<PositionEdge> edges;
  for (size_t u = 0; u < n; ++u) {
    auto live = ranking_step(*endpoints_, gen.verbs_source(), g.nodes[u], as_of, true);
    if (!live) return live.error();
    for (const LiveEdge& e : *live) {
      const uint32_t* at = pos.find(e.target);
      if (at == nullptr) continue;
      edges.push_back(PositionEdge{static_cast<uint32_t>(u), *at});
    }
  }
  lay_out_edges(&g, edges, undirected, with_adjacency);
  return g;
}

// ---- The kept whole graph.

namespace {

// Room left in a kept collection's targets for edges added later, so that
// laying them in moves the tail instead of reallocating.
constexpr uint64_t kAddedEdgeRoom = 1 << 12;
// Beyond this many added edges a kept collection is dropped: collecting
// anew costs less than laying them in.
constexpr size_t kMaxAddedEdges = 1 << 16;

using SharedConstGraph = std::shared_ptr<const RankingGraph>;

// Lays `added` (entity ints) into `g` as a collection made after the adds
// would hold them: counts, in-degrees and adjacency. A directed list stays
// ascending by target entity int, as collected. An undirected list gets
// its new entries at its end: its order is the walk's and differs from a
// fresh collection's, which neither computation over an undirected graph
// depends on (PageRank adds a source's equal shares in source order, weak
// components depend on the partition only). False, `g` untouched, when an
// end has no position (an entity new to the graph moves positions).
// Moves the entity at position `from` down to `to` in `g` and
// `positions`, as a collection that met it earlier would number it: its
// list moves ahead of the lists of to .. from - 1, which move up one, and
// every target names the new positions.
void move_position(RankingGraph* g, PositionIndex* positions, uint32_t from,
                   uint32_t to, uint64_t first_key) {
  if (from == to) {
    positions->first_keys[to] = first_key;
    return;
  }
  auto rotate_one = [&](auto& v) {
    std::rotate(v.begin() + to, v.begin() + from, v.begin() + from + 1);
  };
  rotate_one(g->nodes);
  rotate_one(g->in_degree);
  rotate_one(positions->first_keys);
  positions->first_keys[to] = first_key;
  const uint64_t length = g->offsets[from + 1] - g->offsets[from];
  if (!g->targets.empty())
    std::rotate(g->targets.begin() + g->offsets[to],
                g->targets.begin() + g->offsets[from],
                g->targets.begin() + g->offsets[from + 1]);
  for (uint32_t i = from + 1; i > to + 1; --i)
    g->offsets[i] = g->offsets[i - 1] + length;
  g->offsets[to + 1] = g->offsets[to] + length;
  for (uint32_t& p : g->targets) {
    if (p == from)
      p = to;
    else if (p >= to && p < from)
      ++p;
  }
  positions->move_down(from, to);
}

// Where a collection meets an entity: the key being visited, then whether
// the entity is met as a target of it (after the key itself), then the
// entity (targets ascending).
struct Meeting {
  uint64_t key;
  bool as_target;
  uint64_t entity;
  friend auto operator<=>(const Meeting&, const Meeting&) = default;
};

Meeting first_meeting(const RankingGraph& g, const PositionIndex& positions,
                      uint32_t p) {
  const uint64_t key = positions.first_keys[p];
  return Meeting{key, key != g.nodes[p], g.nodes[p]};
}

// Moves the entity at `p`, met now at `m`, to the position a collection
// gives it when that is earlier than where it is.
void meet(RankingGraph* g, PositionIndex* positions, uint32_t p,
          const Meeting& m) {
  if (first_meeting(*g, *positions, p) <= m) return;
  uint32_t lo = 0, hi = p;  // the first position met after m
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (first_meeting(*g, *positions, mid) < m)
      lo = mid + 1;
    else
      hi = mid;
  }
  move_position(g, positions, p, lo, m.key);
}

// Entities whose first meeting an added edge moves earlier, at most per
// call: each move is a pass over every target.
constexpr size_t kMaxMoves = 16;

bool lay_in_added(RankingGraph* g, PositionIndex* positions,
                  std::span<const std::pair<uint64_t, uint64_t>> added,
                  bool undirected) {
  struct Insert {
    uint64_t at;    // index in the old targets it goes before
    uint32_t list;  // the position whose adjacency takes it
    uint32_t value;
    uint64_t order;  // among inserts at one index: directed, the entity int
  };
  std::vector<Insert> inserts;
  inserts.reserve(added.size() * (undirected ? 2 : 1));
  size_t moves = 0;
  for (const auto& [source, target] : added) {
    const auto s = positions->find(source);
    const auto t = positions->find(target);
    if (!s || !t) return false;
    const Meeting as_key{source, false, source};
    const Meeting as_target{source, target != source, target};
    moves += first_meeting(*g, *positions, *s) > as_key;
    moves += first_meeting(*g, *positions, *t) > as_target;
  }
  if (moves > kMaxMoves) return false;
  // Positions first (each add in order moves its ends to where it meets
  // them), then the edges between them.
  for (const auto& [source, target] : added) {
    meet(g, positions, *positions->find(source),
         Meeting{source, false, source});
    meet(g, positions, *positions->find(target),
         Meeting{source, target != source, target});
  }
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  edges.reserve(added.size());
  for (const auto& [source, target] : added)
    edges.emplace_back(*positions->find(source), *positions->find(target));
  for (const auto& [s, t] : edges) {
    add_saturating(&g->in_degree[t]);
    if (undirected) {
      inserts.push_back(Insert{g->offsets[s + 1], s, t, 0});
      inserts.push_back(Insert{g->offsets[t + 1], t, s, 1});
      continue;
    }
    const uint64_t entity = g->nodes[t];
    const auto first = g->targets.begin() + g->offsets[s];
    const auto last = g->targets.begin() + g->offsets[s + 1];
    const auto place = std::upper_bound(
        first, last, entity,
        [&](uint64_t e, uint32_t p) { return e < g->nodes[p]; });
    inserts.push_back(Insert{static_cast<uint64_t>(place - g->targets.begin()),
                             s, t, entity});
  }
  std::sort(inserts.begin(), inserts.end(),
            [](const Insert& a, const Insert& b) {
              if (a.at != b.at) return a.at < b.at;
              if (a.list != b.list) return a.list < b.list;
              return a.order < b.order;
            });
  // Targets: from the last insert down, the old tail moves up by the
  // inserts still to place, then the insert goes below it.
  const uint64_t old_size = g->targets.size();
  g->targets.resize(old_size + inserts.size());
  uint32_t* data = g->targets.data();
  uint64_t read_end = old_size;
  uint64_t write_end = g->targets.size();
  for (size_t j = inserts.size(); j-- > 0;) {
    const uint64_t len = read_end - inserts[j].at;
    write_end -= len;
    std::memmove(data + write_end, data + inserts[j].at,
                 len * sizeof(uint32_t));
    data[--write_end] = inserts[j].value;
    read_end = inserts[j].at;
  }
  // Offsets: every list after an insert's starts one later.
  std::vector<uint32_t> lists;
  lists.reserve(inserts.size());
  for (const Insert& i : inserts) lists.push_back(i.list);
  std::sort(lists.begin(), lists.end());
  uint64_t shift = 0;
  size_t next = 0;
  for (size_t i = lists.front(); i < g->size(); ++i) {
    while (next < lists.size() && lists[next] == i) ++shift, ++next;
    g->offsets[i + 1] += shift;
  }
  return true;
}

// The undirected graph of a directed collection: the same positions and
// in-degrees, every edge laid out both ways (each list its out-edges in
// order, then its in-edges by source position; neither computation over an
// undirected graph depends on a list's order).
RankingGraph both_ways(const RankingGraph& directed) {
  RankingGraph g;
  const size_t n = directed.size();
  g.nodes = directed.nodes;
  g.in_degree = directed.in_degree;
  std::vector<uint64_t> cursor(n, 0);
  for (uint32_t t : directed.targets) ++cursor[t];
  g.offsets.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    g.offsets[i + 1] = g.offsets[i] + directed.out_length(i) + cursor[i];
    cursor[i] = g.offsets[i] + directed.out_length(i);
  }
  g.targets.resize(g.offsets.back());
  for (size_t s = 0; s < n; ++s) {
    const uint64_t from = directed.offsets[s], to = directed.offsets[s + 1];
    std::copy(directed.targets.begin() + static_cast<ptrdiff_t>(from),
              directed.targets.begin() + static_cast<ptrdiff_t>(to),
              g.targets.begin() + static_cast<ptrdiff_t>(g.offsets[s]));
    for (uint64_t k = from; k < to; ++k)
      g.targets[cursor[directed.targets[k]]++] = static_cast<uint32_t>(s);
  }
  return g;
}

}  // namespace

GraphAdjacencyIndex::WholeGraphKey GraphAdjacencyIndex::whole_graph_state(
    uint64_t as_of, bool undirected) const {
  return WholeGraphKey{current_generation(),
                       serving_->verbs_source().content_version(),
                       endpoints_->writes(), as_of, undirected};
}

std::shared_ptr<const RankingGraph> GraphAdjacencyIndex::kept_current(
    const WholeGraphKey& wanted,
    std::shared_ptr<const PositionIndex>* positions) const {
  for (KeptWholeGraph& kept : whole_graphs_) {
    if (kept.key != wanted) continue;
    if (positions) *positions = kept.positions;
    if (kept.added.empty()) return kept.graph;
    // A graph still read by an earlier call is copied, not changed.
    auto graph = kept.graph.use_count() == 1
                     ? kept.graph
                     : std::make_shared<RankingGraph>(*kept.graph);
    if (!lay_in_added(graph.get(), kept.positions.get(), kept.added,
                      wanted.undirected))
      return nullptr;
    kept.graph = std::move(graph);
    kept.added.clear();
    return kept.graph;
  }
  return nullptr;
}

Result<std::shared_ptr<const RankingGraph>> GraphAdjacencyIndex::whole_graph(
    uint64_t as_of, bool undirected) const {
  // Read before the walk: a change during it makes the key stale, never the
  // kept graph.
  MutexLock lock(&whole_graph_mu_);
  return whole_graph_locked(as_of, undirected);
}

Result<std::shared_ptr<const RankingGraph>>
GraphAdjacencyIndex::whole_graph_locked(
    uint64_t as_of, bool undirected,
    std::shared_ptr<const PositionIndex>* kept_positions) const {
  const WholeGraphKey key = whole_graph_state(as_of, undirected);
  if (SharedConstGraph kept = kept_current(key, kept_positions)) return kept;
  auto positions = std::make_shared<PositionIndex>();
  Result<RankingGraph> graph = RankingGraph{};
  // An undirected collection is the directed one of the same state laid
  // out both ways, when that one is kept: no walk of the trees.
  WholeGraphKey directed_key = key;
  directed_key.undirected = false;
  std::shared_ptr<const PositionIndex> directed_positions;
  SharedConstGraph directed =
      undirected ? kept_current(directed_key, &directed_positions)
                 : SharedConstGraph();
  if (directed) {
    *positions = *directed_positions;
    graph = both_ways(*directed);
  } else {
    graph = collect_whole_graph(as_of, undirected, true, positions.get());
  }
  if (!graph) return graph.error();
  ++whole_graph_collections_;
  graph->targets.reserve(graph->targets.size() + kAddedEdgeRoom);
  auto shared = std::make_shared<RankingGraph>(std::move(*graph));
  // Only collections of the current state are worth keeping: at most one
  // per (as_of, undirected) of it.
  std::erase_if(whole_graphs_, [&](const KeptWholeGraph& kept) {
    return kept.key.mutations != key.mutations ||
           kept.key.tree_version != key.tree_version ||
           kept.key.endpoint_writes != key.endpoint_writes ||
           (kept.key.as_of == key.as_of &&
            kept.key.undirected == key.undirected);
  });
  if (whole_graphs_.size() >= kKeptWholeGraphs)
    whole_graphs_.erase(whole_graphs_.begin());
  whole_graphs_.push_back(
      KeptWholeGraph{key, shared, std::move(positions), {}});
  keeps_whole_graphs_.store(true, std::memory_order_release);
  if (kept_positions) *kept_positions = whole_graphs_.back().positions;
  return SharedConstGraph(std::move(shared));
}

void GraphAdjacencyIndex::keep_added_edge(const WholeGraphKey& before,
                                          uint64_t source, uint64_t target,
                                          bool from_empty) {
  const WholeGraphKey now = whole_graph_state(kCurrentGeneration, false);
  // Exactly this add's write and counter step since `before`: nothing else
  // changed what the kept collections read.
  const bool only_this_add = now.mutations == before.mutations + 1 &&
                             now.endpoint_writes == before.endpoint_writes + 1;
  MutexLock lock(&whole_graph_mu_);
  if (tally_) tally_->prefetch(source, target);
  std::erase_if(whole_graphs_, [&](const KeptWholeGraph& kept) {
    return !only_this_add || kept.key.mutations != before.mutations ||
           kept.key.tree_version != before.tree_version ||
           kept.key.endpoint_writes != before.endpoint_writes ||
           kept.key.as_of != kCurrentGeneration ||
           kept.added.size() >= kMaxAddedEdges;
  });
  for (KeptWholeGraph& kept : whole_graphs_) {
    kept.added.emplace_back(source, target);
    kept.key.mutations = now.mutations;
    kept.key.tree_version = now.tree_version;
    kept.key.endpoint_writes = now.endpoint_writes;
  }
  keeps_whole_graphs_.store(!whole_graphs_.empty(), std::memory_order_release);
  if (only_this_add && !tally_ && from_empty)
    tally_ = std::make_unique<WholeGraphTally>();
  else if (!only_this_add || (tally_ && tally_key_ != before))
    tally_.reset();
  if (tally_ && !tally_->take(source, target)) tally_.reset();
  tally_key_ = now;
  keeps_tally_.store(tally_ != nullptr, std::memory_order_release);
}

void GraphAdjacencyIndex::drop_whole_graphs() {
  MutexLock lock(&whole_graph_mu_);
  whole_graphs_.clear();
  keeps_whole_graphs_.store(false, std::memory_order_release);
  tally_.reset();
  keeps_tally_.store(false, std::memory_order_release);
}

Result<WholeGraphTally*> GraphAdjacencyIndex::current_tally() const {
  const WholeGraphKey now = whole_graph_state(kCurrentGeneration, false);
  if (tally_ && tally_key_ == now)
    return tally_->edge_count() >= tally_min_edges_ ? tally_.get() : nullptr;
  tally_.reset();
  keeps_tally_.store(false, std::memory_order_release);
  std::shared_ptr<const PositionIndex> positions;
  Result<SharedConstGraph> directed =
      whole_graph_locked(kCurrentGeneration, false, &positions);
  if (!directed) return directed.error();
  const RankingGraph& g = **directed;
  if (g.targets.size() < tally_min_edges_) return nullptr;
  tally_ = WholeGraphTally::from_collection(g, *positions);
  if (!tally_) return nullptr;
  tally_key_ = now;
  keeps_tally_.store(true, std::memory_order_release);
  return tally_.get();
}

// ---- The pinned analyses.

namespace {

using SharedGraph = std::shared_ptr<const RankingGraph>;

Result<SharedGraph> shared_graph(Result<RankingGraph> graph) {
  if (!graph) return graph.error();
  return SharedGraph(std::make_shared<const RankingGraph>(std::move(*graph)));
}

// Whether a scope names the whole graph: no seeds, or an empty list of
// them (a malformed opaque set is left to the walk to refuse).
bool whole_scope(const RankingScope& scope) {
  if (scope.seeds_opaque) {
    auto set = codecs::OpaqueIdSet::decode(*scope.seeds_opaque);
    return set.is_ok() && set->is_empty();
  }
  return !scope.seeds || scope.seeds->empty();
}

template <class Walk, class Compute>
auto pinned(VerbEndpointsBacking& backing, const RankingScope& scope,
            Walk&& walk, Compute&& compute)
    -> Result<decltype(compute(std::declval<const RankingGraph&>()))> {
  auto pin = backing.pin_current_generation();
  auto seeds = GraphAdjacencyIndex::resolve_ranking_seeds(scope.seeds,
                                                          scope.seeds_opaque);
  if (!seeds) return seeds.error();
  Result<SharedGraph> graph = walk(*seeds);
  if (!graph) return graph.error();
  return compute(**graph);
}

}  // namespace

template <class F>
auto GraphAdjacencyIndex::over_current_tally(const RankingScope& scope,
                                             uint64_t as_of, F&& f)
    -> std::optional<Result<std::invoke_result_t<F, WholeGraphTally&>>> {
  if (as_of != kCurrentGeneration || !whole_scope(scope)) return std::nullopt;
  auto pin = endpoints_->pin_current_generation();
  MutexLock lock(&whole_graph_mu_);
  Result<WholeGraphTally*> tally = current_tally();
  if (!tally) return tally.error();
  if (*tally == nullptr) return std::nullopt;
  return f(**tally);
}

Result<RankedNodes> GraphAdjacencyIndex::page_rank_walk(
    const RankingScope& scope, bool undirected,
    const PageRankSettings& settings, uint64_t as_of) {
  if (auto r = over_current_tally(scope, as_of, [&](WholeGraphTally& t) {
        return page_rank(t.page_rank_input(undirected), settings);
      }))
    return std::move(*r);
  return pinned(
      *endpoints_, scope,
      [&](const std::optional<std::vector<uint64_t>>& seeds) {
        return seeds ? shared_graph(collect_scoped_graph(
                           *seeds, scope.scope_depth.value_or(2), as_of,
                           undirected, true))
                     : whole_graph(as_of, undirected);
      },
      [&](const RankingGraph& g) { return page_rank(g, settings); });
}

Result<RankedNodes> GraphAdjacencyIndex::top_by_degree_walk(
    const RankingScope& scope, DegreeDirection direction, uint32_t top_k,
    uint64_t as_of) {
  if (auto r = over_current_tally(scope, as_of, [&](WholeGraphTally& t) {
        return t.top_by_degree(direction, top_k);
      }))
    return std::move(*r);
  // The whole graph's degrees come from the kept directed collection (its
  // adjacency unused).
  return pinned(
      *endpoints_, scope,
      [&](const std::optional<std::vector<uint64_t>>& seeds) {
        return seeds ? shared_graph(collect_scoped_graph(
                           *seeds, scope.scope_depth.value_or(2), as_of, false,
                           false))
                     : whole_graph(as_of, false);
      },
      [&](const RankingGraph& g) {
        return top_by_degree(g, direction, top_k);
      });
}

Result<ComponentsResult> GraphAdjacencyIndex::components_walk(
    const RankingScope& scope, bool strong, uint64_t as_of) {
  if (!strong)
    if (auto r = over_current_tally(scope, as_of, [](WholeGraphTally& t) {
          return t.weak_components();
        }))
      return std::move(*r);
  return pinned(
      *endpoints_, scope,
      [&](const std::optional<std::vector<uint64_t>>& seeds) {
        return seeds ? shared_graph(collect_scoped_graph(
                           *seeds, scope.scope_depth.value_or(2), as_of,
                           !strong, true))
                     : whole_graph(as_of, !strong);
      },
      [&](const RankingGraph& g) {
        return ComponentsResult{
            g.nodes, strong ? strong_components(g) : weak_components(g)};
      });
}

// ---- Computations.

void page_rank_input(const RankingGraph& graph, PageRankInput* input) {
  const size_t n = graph.size();
  input->nodes.assign(graph.nodes.begin(), graph.nodes.end());
  input->out_length.resize(n);
  for (size_t i = 0; i < n; ++i) input->out_length[i] = graph.out_length(i);
  // In-lists by a counting sort over the out-lists in position order.
  std::vector<uint64_t>& in_offsets = input->in_offsets;
  in_offsets.assign(n + 1, 0);
  for (uint32_t t : graph.targets) ++in_offsets[t + 1];
  for (size_t i = 0; i < n; ++i) in_offsets[i + 1] += in_offsets[i];
  input->in_sources.resize(graph.targets.size());
  uint32_t* in_sources = input->in_sources.data();
  std::vector<uint64_t> cursor(in_offsets.begin(), in_offsets.end() - 1);
  for (size_t i = 0; i < n; ++i)
    for (uint64_t k = graph.offsets[i]; k < graph.offsets[i + 1]; ++k)
      in_sources[cursor[graph.targets[k]]++] = static_cast<uint32_t>(i);
}

RankedNodes page_rank(const RankingGraph& graph,
                      const PageRankSettings& settings) {
  PageRankInput input;
  page_rank_input(graph, &input);
  return page_rank(input, settings);
}

RankedNodes page_rank(const PageRankInput& input,
                      const PageRankSettings& settings) {
  RankedNodes out;
  const size_t n = input.nodes.size();
  if (n == 0) return out;
  const std::vector<uint64_t>& in_offsets = input.in_offsets;
  const std::vector<uint32_t>& in_sources = input.in_sources;
  const double d = settings.damping;
  const double nd = static_cast<double>(n);
  std::vector<double> r(n, 1.0 / nd), next(n, 0.0), share(n, 0.0);
  const double c = (1.0 - d) / nd;
  constexpr size_t kGrain = 1 << 14;
  for (uint32_t round = 0; round < settings.max_iterations; ++round) {
    double dangling = 0;
    for (size_t i = 0; i < n; ++i)
      if (input.out_length[i] == 0) dangling += r[i];
    const double base = (dangling * d) / nd + c;
    parallel_for(0, n, kGrain, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const uint64_t len = input.out_length[i];
        share[i] = len == 0 ? 0.0 : (r[i] * d) / static_cast<double>(len);
      }
    });
    parallel_for(0, n, kGrain, [&](size_t begin, size_t end) {
      // The shares lie all over: each is loaded some sources ahead.
      constexpr uint64_t kAhead = 32;
      const uint64_t last = in_offsets[end];
      for (size_t t = begin; t < end; ++t) {
        double sum = base;
        for (uint64_t k = in_offsets[t]; k < in_offsets[t + 1]; ++k) {
          if (k + kAhead < last)
            __builtin_prefetch(&share[in_sources[k + kAhead]]);
          sum += share[in_sources[k]];
        }
        next[t] = sum;
      }
    });
    double delta = 0;
    for (size_t i = 0; i < n; ++i) delta += std::fabs(next[i] - r[i]);
    r.swap(next);
    if (delta <= settings.tolerance) break;  // false for any NaN
  }
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  auto before = [&](uint32_t a, uint32_t b) {
    bool na = std::isnan(r[a]), nb = std::isnan(r[b]);
    if (na != nb) return nb;  // numbers before NaN
    if (!na && r[a] != r[b]) return r[a] > r[b];
    return input.nodes[a] < input.nodes[b];
  };
  size_t k = settings.top_k ? std::min<size_t>(*settings.top_k, n) : n;
  std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
  out.node_ints.reserve(k);
  out.scores.reserve(k);
  for (size_t j = 0; j < k; ++j) {
    out.node_ints.push_back(input.nodes[order[j]]);
    out.scores.push_back(r[order[j]]);
  }
  return out;
}

DegreeDirection parse_degree_direction(std::optional<std::string_view> text) {
  if (text == "in") return DegreeDirection::kIn;
  if (text == "both") return DegreeDirection::kBoth;
  return DegreeDirection::kOut;
}

RankedNodes top_by_degree(const RankingGraph& graph, DegreeDirection direction,
                          uint32_t top_k) {
  return top_k_by_degree(
      graph.size(), top_k,
      [&](size_t i) {
        return degree_toward(direction, graph.out_length(i),
                             graph.in_degree[i]);
      },
      [&](size_t i) { return graph.nodes[i]; });
}

Components weak_components(const RankingGraph& graph) {
  const size_t n = graph.size();
  std::vector<uint32_t> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = static_cast<uint32_t>(i);
  auto find = [&](uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (size_t k = 0; k < n; ++k) {
    const uint64_t end = graph.offsets[k + 1];
    uint64_t e = graph.offsets[k];
    if (e == end) continue;
    // k's root, kept current as its unions link it under others.
    uint32_t a = find(static_cast<uint32_t>(k));
    for (; e < end; ++e) {
      const uint32_t b = find(graph.targets[e]);
      if (a == b) continue;
      parent[a] = b;
      a = b;
    }
  }
  return label_components(
      n, [&](size_t k) { return find(static_cast<uint32_t>(k)); });
}

Components strong_components(const RankingGraph& graph) {
  constexpr uint64_t kUnvisited = std::numeric_limits<uint64_t>::max();
  const size_t n = graph.size();
  std::vector<uint64_t> index(n, kUnvisited), low(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  Components c;
  c.ids.assign(n, 0);
  std::vector<uint32_t> stack;
  struct Frame {
    uint32_t v;
    uint64_t cursor;
  };
  std::vector<Frame> calls;
  uint64_t counter = 0;
  for (size_t j = 0; j < n; ++j) {
    if (index[j] != kUnvisited) continue;
    calls.push_back(Frame{static_cast<uint32_t>(j), 0});
    while (!calls.empty()) {
      Frame& f = calls.back();
      const uint32_t v = f.v;
      if (index[v] == kUnvisited) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        on_stack[v] = 1;
      }
      if (f.cursor < graph.out_length(v)) {
        uint32_t w = graph.targets[graph.offsets[v] + f.cursor];
        ++f.cursor;
        if (index[w] == kUnvisited) {
          calls.push_back(Frame{w, 0});  // invalidates f
        } else if (on_stack[w] && index[w] < low[v]) {
          low[v] = index[w];
        }
        continue;
      }
      calls.pop_back();
      if (low[v] == index[v]) {
        for (;;) {
          if (stack.empty()) {
            std::fputs("scc stack non-empty at root\n", stderr);
            std::abort();
          }
          uint32_t w = stack.back();
          stack.pop_back();
          on_stack[w] = 0;
          c.ids[w] = c.count;
          if (w == v) break;
        }
        ++c.count;
      }
      if (!calls.empty()) {
        uint32_t u = calls.back().v;
        if (low[v] < low[u]) low[u] = low[v];
      }
    }
  }
  return c;
}

// ---- Relationship statistics.

std::string GraphAdjacencyIndex::relationship_counts_json() const {
  std::map<std::string_view, uint64_t> by_name;
  const VerbMembership& m = serving_->membership();
  for (uint32_t i = 0; i < kVerbTypeCount; ++i) {
    uint64_t count = m.type_count(i);
    if (count == 0) continue;
    if (auto name = type_name(Vocabulary::kVerb, i)) by_name[*name] = count;
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [name, count] : by_name) {
    if (!first) out.push_back(',');
    first = false;
    // Vocabulary names are plain identifiers: nothing in them is escaped.
    codecs::append_json_string(&out, name);
    out.push_back(':');
    out += std::to_string(count);
  }
  out.push_back('}');
  return out;
}

std::string GraphAdjacencyIndex::relationship_stats_json() const {
  const std::string v =
      std::to_string(serving_->membership().all_verbs().len());
  return "{\"relationshipsByType\":" + relationship_counts_json() +
         ",\"totalNodes\":" + v +
         ",\"totalRelationships\":" + std::to_string(size()) +
         ",\"uniqueSourceNodes\":" + v + ",\"uniqueTargetNodes\":" + v + "}";
}

}  // namespace tavrin::graph
