// NativeGraphAdjacencyIndex: neighbour and verb-id reads, traversal,
// shortest path and sampling.
#include <bit>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "codecs/opaque_id_set.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"

namespace tavrin::graph {

using boundary::Expected;
using Index = GraphAdjacencyIndex;

namespace {

// Ints as a Buffer of little-endian words: on a little-endian host the
// words themselves (a large list handed over without a copy).
template <class T>
Expected<napi_value> js_le_buffer(napi_env env, std::vector<T>&& v) {
  if constexpr (std::endian::native == std::endian::little) {
    return boundary::js_result_buffer(env, std::move(v));
  } else {
    // Each value is laid out low byte first by shifting, so the result doesn't depend on the
    // host's own order: a 16-bit 0x0102 at index 3 becomes byte 0x02 at position 6 and 0x01 at
    // position 7.
    std::vector<uint8_t> bytes(v.size() * sizeof(T));
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t b = 0; b < sizeof(T); ++b)
        bytes[i * sizeof(T) + b] = static_cast<uint8_t>(v[i] >> (8 * b));
    return boundary::js_buffer(env, std::move(bytes));
  }
}

}  // namespace

// The result comes in by value so that its lists can be moved into buffers. Index i of the four
// edge buffers is the same verb, but at different widths: 8 bytes in the sources, targets and verb
// ints, 2 in the types. Node depths take one byte each.
Expected<napi_value> traversal_to_js(napi_env env, TraversalResult r) {
  return boundary::ObjectWriter(env)
      .set("nodes", js_le_buffer(env, std::move(r.nodes)))
      .set("nodeDepth", boundary::js_buffer(env, std::move(r.node_depth)))
      .set("edgeSources", js_le_buffer(env, std::move(r.edge_sources)))
      .set("edgeTargets", js_le_buffer(env, std::move(r.edge_targets)))
      .set("edgeVerbInts", js_le_buffer(env, std::move(r.edge_verbs)))
      .set("edgeTypes", js_le_buffer(env, std::move(r.edge_types)))
      .set("truncated", boundary::js_bool(env, r.truncated))
      .finish();
}

namespace {

Expected<napi_value> path_to_js(napi_env env, ShortestPath p) {
  // Read before the move below empties the verb list. The cost is the number of hops, so a path
  // over nodes 4, 9, 7 crosses two verbs and costs 2, and a path with no verbs costs 0.
  const uint32_t cost = static_cast<uint32_t>(p.verbs.size());
  return boundary::ObjectWriter(env)
      .set("nodeInts", js_le_buffer(env, std::move(p.nodes)))
      .set("edgeVerbInts", js_le_buffer(env, std::move(p.verbs)))
      .set("cost", boundary::js_u32(env, cost))
      .finish();
}

Expected<std::vector<uint32_t>> read_u32_array(napi_env e, napi_value v) {
  return boundary::read_array(e, v, boundary::read_u32);
}

// Direction and depth must be given here, whereas the shortest-path options require neither. The
// other fields start from the struct's defaults, where 0 in either maximum means unbounded.
Expected<TraverseOptions> read_traverse_options(napi_env env, napi_value v) {
  TraverseOptions o;
  boundary::OptionReader r(env, v, "TraverseOptions");
  r.required("direction", &o.direction, boundary::read_string)
      .required("depth", &o.depth, boundary::read_u32)
      .optional("verbTypes", &o.verb_types, read_u32_array)
      .optional("maxNodes", &o.max_nodes, boundary::read_u32)
      .optional("maxEdges", &o.max_edges, boundary::read_u32)
      .optional("includeEdges", &o.include_edges, boundary::read_bool)
      .optional("includeDepth", &o.include_depth, boundary::read_bool);
  // The reader holds pointers into the fields of `o`, so the options are moved out only here, once
  // every field has been read.
  return r.finish(std::move(o));
}

// Nothing is required. The maximum depth stays an optional, so that leaving it out remains
// distinct from passing 0.
Expected<ShortestPathOptions> read_path_options(napi_env env, napi_value v) {
  ShortestPathOptions o;
  boundary::OptionReader r(env, v, "NativeShortestPathOptions");
  r.optional("direction", &o.direction, boundary::read_string)
      .optional("verbTypes", &o.verb_types, read_u32_array)
      .optional("maxDepth", &o.max_depth, boundary::read_u32);
  return r.finish(std::move(o));
}

// Depth and fanout are required, as their zero defaults are not meant as a choice by the caller;
// the seed is kept as the raw double and is reduced to an integer later.
Expected<SampleOptions> read_sample_options(napi_env env, napi_value v) {
  SampleOptions o;
  boundary::OptionReader r(env, v, "NativeNeighborhoodSampleOptions");
  r.optional("direction", &o.direction, boundary::read_string)
      .required("depth", &o.depth, boundary::read_u32)
      .required("fanout", &o.fanout, boundary::read_u32)
      .optional("seed", &o.seed, boundary::read_f64)
      .optional("maxNodes", &o.max_nodes, boundary::read_u32)
      .optional("includeDepth", &o.include_depth, boundary::read_bool);
  return r.finish(std::move(o));
}

using Seeds = std::vector<BigIntWord>;
using GenerationWord = std::optional<BigIntWord>;

// The optional generation (already read) under the graph BigInt rule.
Result<std::optional<uint64_t>> as_of_of(const GenerationWord& generation) {
  // Two layers are at work: the outer Result carries a conversion error, the inner optional says
  // whether a generation was given. An absent one is a success with an empty optional, not an
  // error.
  if (!generation) return std::optional<uint64_t>();
  auto as_of = graph_u64(*generation, "generation");
  if (!as_of) return as_of.error();
  return std::optional<uint64_t>(*as_of);
}

// The seeds under the graph BigInt rule, in order.
Result<std::vector<uint64_t>> seeds_of(const Seeds& raw) {
  std::vector<uint64_t> seeds;
  seeds.reserve(raw.size());
  // The first seed that fails ends the conversion with its error, and no partial list is returned.
  // Order and duplicates are kept as passed.
  for (const BigIntWord& w : raw) {
    auto seed = graph_u64(w, "seed");
    if (!seed) return seed.error();
    seeds.push_back(*seed);
  }
  return seeds;
}

// The ints of an opaque id set, ascending.
Result<std::vector<uint64_t>> id_set_ints(std::span<const uint8_t> bytes) {
  // Bytes that don't decode give the decoder's error, which the callers return before any walk
  // starts.
  auto set = codecs::OpaqueIdSet::decode(bytes);
  if (!set) return set.error();
  return set->to_vector();
}

// The generation, then the seeds (as `seeds_of` finds them), then the walk.
template <class Seeding>
Result<TraversalResult> traverse_from(const Index& index, Seeding seeding,
                                      const TraverseOptions& options,
                                      const GenerationWord& generation) {
  auto as_of = as_of_of(generation);
  if (!as_of) return as_of.error();
  // The seeds come from a callable so that they are converted only after the generation has
  // passed: when both are bad, the generation's error is the one reported.
  auto seeds = seeding();
  if (!seeds) return seeds.error();
  // The optional is handed on as it is, so the index itself sees that no generation was given; the
  // path and sample calls below replace it with kCurrentGeneration instead.
  return index.traverse(*seeds, options, *as_of);
}

using TraverseArg = boundary::Arg<read_traverse_options>;

Result<TraversalResult> traverse(Index& index, const Seeds& raw,
                                 TraverseArg options,
                                 const GenerationWord& generation) {
  // The lambda captures by reference, which holds because traverse_from calls it before returning
  // and doesn't keep it.
  return traverse_from(
      index, [&] { return seeds_of(raw); }, *options, generation);
}

Result<TraversalResult> traverse_from_opaque_id_set(
    Index& index, std::span<const uint8_t> set, TraverseArg options,
    const GenerationWord& generation) {
  return traverse_from(
      index, [&] { return id_set_ints(set); }, *options, generation);
}

Result<std::optional<ShortestPath>> shortest_path(
    Index& index, BigIntWord from, BigIntWord to,
    boundary::Arg<read_path_options> options,
    const GenerationWord& generation) {
  // The checks run in the order generation, from, to, and the first failure decides which error
  // the caller gets.
  auto as_of = as_of_of(generation);
  if (!as_of) return as_of.error();
  auto from_int = graph_u64(from, "fromInt");
  if (!from_int) return from_int.error();
  auto to_int = graph_u64(to, "toInt");
  if (!to_int) return to_int.error();
  return index.shortest_path(*from_int, *to_int, *options,
                             as_of->value_or(kCurrentGeneration));
}

Result<TraversalResult> neighborhood_sample(
    Index& index, const Seeds& raw, std::optional<std::span<const uint8_t>> set,
    boundary::Arg<read_sample_options> options,
    const GenerationWord& generation) {
  auto as_of = as_of_of(generation);
  if (!as_of) return as_of.error();
  // A given set takes precedence over the raw seeds, which are then not converted, so a bad one
  // among them raises no error here. The test is for presence: a set that holds no ints still
  // counts and doesn't fall back to the raw list.
  auto seeds = set ? id_set_ints(*set) : seeds_of(raw);
  if (!seeds) return seeds.error();
  return index.neighborhood_sample(std::move(*seeds), *options,
                                   as_of->value_or(kCurrentGeneration));
}

// One body serves both directions: kBySource selects the end of the verb that the id is matched
// against. The two empty optionals are the type and subtype, left unfiltered.
template <boundary::FixedText kName, bool kBySource>
std::vector<uint64_t> verb_ids(Index& index, GraphInt<kName> id,
                               std::optional<uint32_t> limit,
                               std::optional<uint32_t> offset) {
  return index.verb_ids(kBySource, *id, std::nullopt, std::nullopt,
                        ReadWindow{limit, offset});
}

template <boundary::FixedText kName, bool kBySource>
std::vector<uint64_t> verb_ids_with_subtype(
    Index& index, GraphInt<kName> id, std::optional<uint32_t> type,
    std::optional<std::string> subtype, std::optional<uint32_t> limit,
    std::optional<uint32_t> offset) {
  // The type goes through as given, without the replacement by the fallback index that verb adds
  // apply to a type outside the vocabulary.
  return index.verb_ids(kBySource, *id, type, std::move(subtype),
                        ReadWindow{limit, offset});
}

const boundary::ClassMembers kWalkMembers{
    boundary::ClassSpec::of<Index>()
        .method<[](Index& i, GraphInt<"id"> id, std::string_view direction,
                   std::optional<uint32_t> limit,
                   std::optional<uint32_t> offset) {
          // A direction other than "in" or "out" is not refused but means both ways. With offset 2
          // and limit 3 over ten neighbours, the window covers positions 2 to 4; an offset of 12
          // gives an empty list.
          return i.neighbors_view(*id, WalkDirection::of(direction),
                                  ReadWindow{limit, offset});
        },
                boundary::js_bigint_u64_array>("getNeighbors")
        .method<verb_ids<"sourceInt", true>>("getVerbIdsBySource")
        .method<verb_ids<"targetInt", false>>("getVerbIdsByTarget")
        .method<verb_ids_with_subtype<"sourceInt", true>>(
            "getVerbIdsBySourceWithSubtype")
        .method<verb_ids_with_subtype<"targetInt", false>>(
            "getVerbIdsByTargetWithSubtype")
        .method<[](Index& i, GraphInt<"sourceInt"> source, uint32_t type,
                   std::optional<std::string> subtype, uint32_t depth,
                   std::optional<uint32_t> limit) {
          return i.find_connected_subtype(*source, type, std::move(subtype),
                                          depth, limit);
        }>("findConnectedSubtype")
        .method<traverse, traversal_to_js>("traverse")
        .method<traverse_from_opaque_id_set, traversal_to_js>(
            "traverseFromOpaqueIdSet")
        .method<shortest_path, path_to_js>("shortestPath")
        .method<neighborhood_sample, traversal_to_js>("neighborhoodSample")};

}  // namespace
}  // namespace tavrin::graph
