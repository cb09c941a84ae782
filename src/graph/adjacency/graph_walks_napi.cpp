// NativeGraphAdjacencyIndex: neighbour and verb-id reads, traversal,
// shortest path and sampling.
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/opaque_id_set.h"
#include "graph/adjacency/graph_adjacency_napi.h"

namespace tavrin::graph::binding {

using boundary::Call;
using boundary::Expected;
using Index = GraphAdjacencyIndex;

Expected<uint64_t> graph_int_of(const BigIntWord& value, const char* name) {
  auto checked = graph_u64(value, name);
  if (!checked) return boundary::BoundaryError::from_status(checked.error());
  return *checked;
}

// Ints as a Buffer of little-endian words.
template <class T>
Expected<napi_value> js_le_buffer(napi_env env, const std::vector<T>& v) {
  std::vector<uint8_t> bytes(v.size() * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
  } else {
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t b = 0; b < sizeof(T); ++b)
        bytes[i * sizeof(T) + b] = static_cast<uint8_t>(v[i] >> (8 * b));
  }
  return boundary::js_buffer(env, std::move(bytes));
}

Expected<napi_value> traversal_to_js(napi_env env, TraversalResult r) {
  return boundary::ObjectWriter(env)
      .set("nodes", js_le_buffer(env, r.nodes))
      .set("nodeDepth", boundary::js_buffer(env, std::move(r.node_depth)))
      .set("edgeSources", js_le_buffer(env, r.edge_sources))
      .set("edgeTargets", js_le_buffer(env, r.edge_targets))
      .set("edgeVerbInts", js_le_buffer(env, r.edge_verbs))
      .set("edgeTypes", js_le_buffer(env, r.edge_types))
      .set("truncated", boundary::js_bool(env, r.truncated))
      .finish();
}

namespace {

Expected<napi_value> js_bigints(napi_env env, const std::vector<uint64_t>& v) {
  return boundary::js_array(env, v.size(), [&](size_t i) {
    return boundary::js_bigint_u64(env, v[i]);
  });
}

Expected<napi_value> path_to_js(napi_env env, std::optional<ShortestPath> p) {
  if (!p) return boundary::js_null(env);
  const uint32_t cost = static_cast<uint32_t>(p->verbs.size());
  return boundary::ObjectWriter(env)
      .set("nodeInts", js_le_buffer(env, p->nodes))
      .set("edgeVerbInts", js_le_buffer(env, p->verbs))
      .set("cost", boundary::js_u32(env, cost))
      .finish();
}

auto read_u32_array = [](napi_env e, napi_value v) {
  return boundary::read_array(e, v, boundary::read_u32);
};
auto read_seeds = [](napi_env e, napi_value v) {
  return boundary::read_array(e, v, boundary::read_bigint_word);
};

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
  return r.finish(std::move(o));
}

Expected<ShortestPathOptions> read_path_options(napi_env env, napi_value v) {
  ShortestPathOptions o;
  boundary::OptionReader r(env, v, "NativeShortestPathOptions");
  r.optional("direction", &o.direction, boundary::read_string)
      .optional("verbTypes", &o.verb_types, read_u32_array)
      .optional("maxDepth", &o.max_depth, boundary::read_u32);
  return r.finish(std::move(o));
}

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

// The optional generation (already read) under the graph BigInt rule.
std::optional<uint64_t> as_of_of(Call& call,
                                 const std::optional<BigIntWord>& generation) {
  if (!generation || call.failed()) return std::nullopt;
  return call.take(graph_int_of(*generation, "generation"));
}

// The seeds under the graph BigInt rule, in order.
std::vector<uint64_t> seeds_of(Call& call, const std::vector<BigIntWord>& raw) {
  std::vector<uint64_t> seeds;
  seeds.reserve(raw.size());
  for (const BigIntWord& w : raw) {
    if (call.failed()) break;
    seeds.push_back(call.take(graph_int_of(w, "seed")));
  }
  return seeds;
}

// The ints of an opaque id set, ascending.
std::vector<uint64_t> id_set_ints(Call& call, std::span<const uint8_t> bytes) {
  if (call.failed()) return {};
  auto set = call.value(codecs::OpaqueIdSet::decode(bytes));
  return set ? set->to_vector() : std::vector<uint64_t>{};
}

napi_value verb_ids_with(napi_env env, napi_callback_info info,
                         const char* name, bool by_source, bool with_subtype) {
  Call call(env, info, with_subtype ? 5 : 3);
  Index* index = call.receiver<Index>();
  uint64_t id = call.arg(0, GraphInt{name});
  std::optional<uint32_t> type;
  std::optional<std::string> subtype;
  size_t next = 1;
  if (with_subtype) {
    type = call.optional_arg(1, boundary::read_u32);
    subtype = call.optional_arg(2, boundary::read_string);
    next = 3;
  }
  ReadWindow window;
  window.limit = call.optional_arg(next, boundary::read_u32);
  window.offset = call.optional_arg(next + 1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(js_bigints(
      env, index->verb_ids(by_source, id, type, std::move(subtype), window)));
}

}  // namespace

napi_value get_neighbors(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  uint64_t id = call.arg(0, GraphInt{"id"});
  std::string direction = call.arg(1, boundary::read_string);
  ReadWindow window;
  window.limit = call.optional_arg(2, boundary::read_u32);
  window.offset = call.optional_arg(3, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(js_bigints(env, index->neighbors(id, direction, window)));
}

napi_value get_verb_ids_by_source(napi_env env, napi_callback_info info) {
  return verb_ids_with(env, info, "sourceInt", true, false);
}
napi_value get_verb_ids_by_target(napi_env env, napi_callback_info info) {
  return verb_ids_with(env, info, "targetInt", false, false);
}
napi_value get_verb_ids_by_source_with_subtype(napi_env env,
                                               napi_callback_info info) {
  return verb_ids_with(env, info, "sourceInt", true, true);
}
napi_value get_verb_ids_by_target_with_subtype(napi_env env,
                                               napi_callback_info info) {
  return verb_ids_with(env, info, "targetInt", false, true);
}

napi_value find_connected_subtype(napi_env env, napi_callback_info info) {
  Call call(env, info, 5);
  Index* index = call.receiver<Index>();
  uint64_t source = call.arg(0, GraphInt{"sourceInt"});
  uint32_t type = call.arg(1, boundary::read_u32);
  std::optional<std::string> subtype =
      call.optional_arg(2, boundary::read_string);
  uint32_t depth = call.arg(3, boundary::read_u32);
  std::optional<uint32_t> limit = call.optional_arg(4, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(
      js_bigints(env, index->find_connected_subtype(
                          source, type, std::move(subtype), depth, limit)));
}

napi_value traverse(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  Index* index = call.receiver<Index>();
  std::vector<BigIntWord> raw = call.arg(0, read_seeds);
  TraverseOptions options = call.arg(1, read_traverse_options);
  auto generation = call.optional_arg(2, boundary::read_bigint_word);
  std::optional<uint64_t> as_of = as_of_of(call, generation);
  std::vector<uint64_t> seeds = seeds_of(call, raw);
  if (call.failed()) return call.throw_error();
  return call.finish(index->traverse(seeds, options, as_of), traversal_to_js);
}

napi_value traverse_from_opaque_id_set(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  Index* index = call.receiver<Index>();
  boundary::BufferView set = call.arg(0, boundary::read_buffer);
  TraverseOptions options = call.arg(1, read_traverse_options);
  auto generation = call.optional_arg(2, boundary::read_bigint_word);
  std::optional<uint64_t> as_of = as_of_of(call, generation);
  std::vector<uint64_t> seeds = id_set_ints(call, set.span());
  if (call.failed()) return call.throw_error();
  return call.finish(index->traverse(seeds, options, as_of), traversal_to_js);
}

napi_value shortest_path(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  BigIntWord from = call.arg(0, boundary::read_bigint_word);
  BigIntWord to = call.arg(1, boundary::read_bigint_word);
  ShortestPathOptions options = call.arg(2, read_path_options);
  auto generation = call.optional_arg(3, boundary::read_bigint_word);
  std::optional<uint64_t> as_of = as_of_of(call, generation);
  uint64_t from_int =
      call.failed() ? 0 : call.take(graph_int_of(from, "fromInt"));
  uint64_t to_int = call.failed() ? 0 : call.take(graph_int_of(to, "toInt"));
  if (call.failed()) return call.throw_error();
  return call.finish(index->shortest_path(from_int, to_int, options,
                                          as_of.value_or(kCurrentGeneration)),
                     path_to_js);
}

napi_value neighborhood_sample(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  std::vector<BigIntWord> raw = call.arg(0, read_seeds);
  std::optional<boundary::BufferView> set =
      call.optional_arg(1, boundary::read_buffer);
  SampleOptions options = call.arg(2, read_sample_options);
  auto generation = call.optional_arg(3, boundary::read_bigint_word);
  std::optional<uint64_t> as_of = as_of_of(call, generation);
  std::vector<uint64_t> seeds =
      set ? id_set_ints(call, set->span()) : seeds_of(call, raw);
  if (call.failed()) return call.throw_error();
  return call.finish(
      index->neighborhood_sample(std::move(seeds), options,
                                 as_of.value_or(kCurrentGeneration)),
      traversal_to_js);
}

}  // namespace tavrin::graph::binding
