// Neighbour and verb-id reads of GraphAdjacencyIndex, and the two neighbour
// steps every walk is built on.
#include <algorithm>

#include "graph/adjacency/graph_adjacency_index.h"
#include "graph/flat_id_map.h"

namespace tavrin::graph {
namespace {

// The slice of `ints` the window keeps.
std::span<const uint64_t> window_of(std::span<const uint64_t> ints,
                                    ReadWindow window) {
  const size_t n = ints.size();
  size_t start = 0;
  size_t end = n;
  // An offset past the end is clamped to n, so subspan gets an empty slice, not a start beyond the
  // data.
  if (window.offset && *window.offset != 0)
    start = std::min<size_t>(*window.offset, n);
  // The limit counts from `start`, and a limit of 0 keeps nothing. With 5 ints, offset 3 and limit
  // 4, start is 3, end is min(7, 5) = 5 and two ints are kept.
  if (window.limit) end = std::min<size_t>(start + *window.limit, n);
  return ints.subspan(start, end - start);
}

std::vector<uint64_t> apply_window(std::span<const uint64_t> ints,
                                   ReadWindow window) {
  const std::span<const uint64_t> kept = window_of(ints, window);
  return std::vector<uint64_t>(kept.begin(), kept.end());
}

// One step: the pairs of `node` in `tree`, confirmed in one backing batch,
// appended to `edges` (sorted when `ascending`). `out_step`: the endpoints'
// source must be the node and the neighbour is their target; otherwise the
// reverse.
Status step_into(const VerbEndpointsBacking& backing, const PairLsmTree& tree,
                 uint64_t node, uint64_t as_of, bool out_step, bool ascending,
                 std::vector<NeighborEdge>* edges) {
  // Scratch kept per thread: a step allocates only while its lists grow.
  thread_local std::vector<VerbPair> pairs;
  thread_local std::vector<uint64_t> verbs;
  thread_local std::vector<std::optional<VerbEndpoints>> found;
  // A node without pairs is no error: `edges` stays as it was and the backing is not asked.
  if (!tree.get_into(node, &pairs) || pairs.empty()) return Status::ok();
  verbs.clear();
  for (const VerbPair& p : pairs) verbs.push_back(p.verb);
  // `found` runs parallel to `verbs`, so found[i] answers for verbs[i] in the loop below.
  auto read = backing.get_many_at_generation(verbs, as_of, &found);
  if (!read)
    return Status::invalid_argument("verb-endpoints store: " +
                                    read.error().message());
  // Edges already in the buffer belong to the caller. Only the tail from here on is sorted, which
  // leaves two sorted runs that shortest_path can merge.
  const size_t from = edges->size();
  edges->reserve(from + verbs.size());
  for (size_t i = 0; i < verbs.size(); ++i) {
    const auto& e = found[i];
    if (!e) continue;
    // The trees keep the pairs of earlier adds, so the endpoints decide. If verb 7 was added as 1
    // -> 2 and its endpoints now say 3 -> 2, key 1 still lists it, but source 3 is not node 1 and
    // the pair is dropped.
    if ((out_step ? e->source_int : e->target_int) != node) continue;
    edges->push_back(NeighborEdge{out_step ? e->target_int : e->source_int,
                                  verbs[i], e->verb_type});
  }
  if (ascending)
    std::sort(edges->begin() + static_cast<ptrdiff_t>(from), edges->end());
  return Status::ok();
}

Result<std::vector<NeighborEdge>> step(const VerbEndpointsBacking& backing,
                                       const PairLsmTree& tree, uint64_t node,
                                       uint64_t as_of, bool out_step) {
  std::vector<NeighborEdge> edges;
  TAVRIN_RETURN_IF_ERROR(
      step_into(backing, tree, node, as_of, out_step, true, &edges));
  return edges;
}

}  // namespace

Result<std::vector<NeighborEdge>> GraphAdjacencyIndex::out_edges_at(
    const GraphGeneration& generation, uint64_t node, uint64_t as_of) const {
  return step(*endpoints_, generation.verbs_source(), node, as_of, true);
}

Result<std::vector<NeighborEdge>> GraphAdjacencyIndex::in_edges_at(
    const GraphGeneration& generation, uint64_t node, uint64_t as_of) const {
  return step(*endpoints_, generation.verbs_target(), node, as_of, false);
}

// Appends to `edges` without clearing it, and leaves it untouched when the read fails. `out`
// selects both the tree and the end that must equal the node; the two have to agree, or edges
// would be checked against the wrong end.
Status GraphAdjacencyIndex::edges_into(const GraphGeneration& generation,
                                       uint64_t node, uint64_t as_of, bool out,
                                       bool ascending,
                                       std::vector<NeighborEdge>* edges) const {
  return step_into(*endpoints_,
                   out ? generation.verbs_source() : generation.verbs_target(),
                   node, as_of, out, ascending, edges);
}

// Each edge keeps its own direction whichever side it was read from. A self-loop on a node walked
// both ways is therefore listed twice, and neighborhood_sample records it once by its verb.
Result<std::vector<GraphEdge>> GraphAdjacencyIndex::incident_edges_at(
    const GraphGeneration& generation, uint64_t node, uint64_t as_of,
    bool walk_out, bool walk_in) const {
  std::vector<GraphEdge> edges;
  if (walk_out) {
    auto out = out_edges_at(generation, node, as_of);
    if (!out) return out.error();
    for (const NeighborEdge& e : *out)
      edges.push_back(GraphEdge{node, e.neighbour, e.verb, e.verb_type});
  }
  if (walk_in) {
    auto in = in_edges_at(generation, node, as_of);
    if (!in) return in.error();
    for (const NeighborEdge& e : *in)
      edges.push_back(GraphEdge{e.neighbour, node, e.verb, e.verb_type});
  }
  // choose_sample_edges picks by index, so the same edges must come in the same order for a seed
  // to give the same sample.
  std::sort(edges.begin(), edges.end());
  return edges;
}

// The span points into a buffer kept per thread: the next call on the same thread overwrites it.
// Only the id trees are read, neither membership nor endpoints.
std::span<const uint64_t> GraphAdjacencyIndex::neighbors_view(
    uint64_t id, WalkDirection walk, ReadWindow window) const {
  thread_local std::vector<uint64_t> ints;
  thread_local std::vector<uint64_t> other;
  // Needed when only `in` is walked: otherwise the previous call's list would be merged into this
  // one.
  ints.clear();
  // One tree's list is sorted and distinct already; two are merged.
  if (walk.out) serving_->source().get_into(id, &ints);
  if (walk.in && serving_->target().get_into(id, &other)) {
    if (ints.empty()) {
      ints.swap(other);
    } else {
      const size_t mid = ints.size();
      ints.insert(ints.end(), other.begin(), other.end());
      // Lists 2, 5 and 3, 5 merge to 2, 3, 5, 5, and unique then leaves 2, 3, 5.
      std::inplace_merge(
          ints.begin(), ints.begin() + static_cast<ptrdiff_t>(mid), ints.end());
      ints.erase(std::unique(ints.begin(), ints.end()), ints.end());
    }
  }
  return window_of(ints, window);
}

std::vector<uint64_t> GraphAdjacencyIndex::neighbors(uint64_t id,
                                                     std::string_view direction,
                                                     ReadWindow window) const {
  const std::span<const uint64_t> ints =
      neighbors_view(id, WalkDirection::of(direction), window);
  return std::vector<uint64_t>(ints.begin(), ints.end());
}

std::vector<uint64_t> GraphAdjacencyIndex::verb_ids(
    bool by_source, uint64_t id, std::optional<uint32_t> type,
    std::optional<std::string> subtype, ReadWindow window) const {
  const VerbMembership& m = serving_->membership();
  // An unknown type drops the filter here, whereas find_connected_subtype answers it with an empty
  // result.
  if (type && *type >= kVerbTypeCount) type.reset();
  if (subtype && subtype->empty()) subtype.reset();
  auto passes = [&](uint64_t verb) {
    // Removed verbs still have pairs in the trees, so membership is asked before any filter.
    if (!m.all_verbs().contains(verb)) return false;
    if (!type && !subtype) return true;
    auto in_type = [&](uint32_t t) {
      const auto& buckets = m.subtype_buckets(t);
      if (subtype) {
        auto it = buckets.find(*subtype);
        return it != buckets.end() && it->second.contains(verb);
      }
      for (const auto& [name, bucket] : buckets)
        if (bucket.contains(verb)) return true;
      return false;
    };
    if (type) return in_type(*type);
    // A subtype without a type is looked for under every type.
    for (uint32_t t = 0; t < kVerbTypeCount; ++t)
      if (in_type(t)) return true;
    return false;
  };
  std::vector<uint64_t> verbs;
  const PairLsmTree& tree =
      by_source ? serving_->verbs_source() : serving_->verbs_target();
  if (auto pairs = tree.get(id)) {
    // A verb added more than once can have several pairs under one key; it is reported once.
    FlatIdSet seen;
    for (const VerbPair& p : *pairs) {
      if (seen.contains(p.verb) || !passes(p.verb)) continue;
      seen.insert(p.verb);
      verbs.push_back(p.verb);
    }
  }
  // Sorted before the window is applied, so offset and limit page through ascending verb ints.
  std::sort(verbs.begin(), verbs.end());
  return apply_window(verbs, window);
}

// Breadth first along out-pairs that pass the filter, judged by membership alone without reading
// endpoints. Nodes come in order of discovery, and the source is never among them, even on a
// cycle.
std::vector<uint64_t> GraphAdjacencyIndex::find_connected_subtype(
    uint64_t source, uint32_t type, std::optional<std::string> subtype,
    uint32_t depth, std::optional<uint32_t> limit) const {
  std::vector<uint64_t> result;
  if (type >= kVerbTypeCount || depth == 0) return result;
  // A limit of 0 means no cap here, unlike in a ReadWindow.
  const size_t cap = (limit && *limit != 0) ? *limit : SIZE_MAX;
  if (subtype && subtype->empty()) subtype.reset();
  const VerbMembership& m = serving_->membership();
  const auto& buckets = m.subtype_buckets(type);
  const codecs::PostingList* only = nullptr;
  if (subtype) {
    auto it = buckets.find(*subtype);
    if (it == buckets.end()) return result;
    // Points into the membership's own bucket, so the membership must not change during the walk.
    only = &it->second;
  }
  auto passes = [&](uint64_t verb) {
    if (!m.all_verbs().contains(verb)) return false;
    if (only) return only->contains(verb);
    for (const auto& [name, bucket] : buckets)
      if (bucket.contains(verb)) return true;
    return false;
  };
  FlatIdSet visited;
  visited.insert(source);
  std::vector<uint64_t> frontier{source};
  std::vector<uint64_t> next;
  std::vector<VerbPair> pairs;
  // `level` is 64 bits wide so that it can pass even the largest 32-bit depth.
  for (uint64_t level = 1; level <= depth && !frontier.empty(); ++level) {
    next.clear();
    for (uint64_t node : frontier) {
      if (!serving_->verbs_source().get_into(node, &pairs)) continue;
      for (const VerbPair& p : pairs) {
        // The filter comes first: a node met through a rejected verb must not be marked visited,
        // or a later accepted verb could no longer reach it.
        if (!passes(p.verb) || !visited.insert(p.node)) continue;
        result.push_back(p.node);
        if (result.size() >= cap) return result;
        next.push_back(p.node);
      }
    }
    frontier.swap(next);
  }
  return result;
}

}  // namespace tavrin::graph
