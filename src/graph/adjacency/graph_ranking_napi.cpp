// NativeGraphAdjacencyIndex: PageRank, degree ranking, connected components
// and the relationship statistics.
#include <optional>
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_napi.h"
#include "graph/type_vocabulary.h"

namespace tavrin::graph::binding {

using boundary::BigIntValue;
using boundary::BufferView;
using boundary::Call;
using boundary::Expected;
using boundary::OptionReader;
using Index = GraphAdjacencyIndex;

namespace {

Expected<std::vector<BigIntValue>> read_seed_array(napi_env env,
                                                   napi_value value) {
  return boundary::read_array(env, value, boundary::read_bigint);
}

// The scope fields as read; the seeds' range is checked only when no opaque
// set replaces them.
struct ScopeFields {
  std::optional<std::vector<BigIntValue>> seeds;
  std::optional<BufferView> seeds_opaque;
  std::optional<uint32_t> scope_depth;
};

void read_scope(OptionReader& r, ScopeFields* f) {
  r.optional("seeds", &f->seeds, read_seed_array)
      .optional("seedsOpaque", &f->seeds_opaque, boundary::read_buffer)
      .optional("scopeDepth", &f->scope_depth, boundary::read_u32);
}

// The scope for the core, or nullopt after recording the failure.
std::optional<RankingScope> to_scope(Call& call, const ScopeFields& f) {
  RankingScope scope;
  scope.scope_depth = f.scope_depth;
  if (f.seeds_opaque) {
    scope.seeds_opaque = f.seeds_opaque->span();
  } else if (f.seeds) {
    std::vector<uint64_t> seeds;
    seeds.reserve(f.seeds->size());
    for (const BigIntValue& v : *f.seeds) {
      auto seed = boundary::bigint_to_u64_strict(
          v, "graph_adjacency: seed cannot be negative",
          "graph_adjacency: seed exceeds u64 range");
      if (!seed) {
        call.fail(std::move(seed).error());
        return std::nullopt;
      }
      seeds.push_back(*seed);
    }
    scope.seeds = std::move(seeds);
  }
  return scope;
}

uint64_t read_generation(Call& call) {
  return call.optional_arg(1, GraphInt{"generation"})
      .value_or(kCurrentGeneration);
}

Expected<napi_value> ranked_to_js(napi_env env, const RankedNodes& ranked) {
  return boundary::ObjectWriter(env)
      .set("nodeInts",
           boundary::js_buffer_copy(env, ranked.node_ints.data(),
                                    ranked.node_ints.size() * sizeof(uint64_t)))
      .set("scores",
           boundary::js_buffer_copy(env, ranked.scores.data(),
                                    ranked.scores.size() * sizeof(double)))
      .finish();
}

struct PageRankFields {
  std::optional<double> damping;
  std::optional<uint32_t> max_iterations;
  std::optional<double> tolerance;
  std::optional<bool> undirected;
  std::optional<uint32_t> top_k;
  ScopeFields scope;
};

Expected<PageRankFields> read_page_rank_options(napi_env env,
                                                napi_value value) {
  PageRankFields f;
  OptionReader r(env, value, "NativePageRankOptions");
  r.optional("damping", &f.damping, boundary::read_f64)
      .optional("maxIterations", &f.max_iterations, boundary::read_u32)
      .optional("tolerance", &f.tolerance, boundary::read_f64)
      .optional("undirected", &f.undirected, boundary::read_bool)
      .optional("topK", &f.top_k, boundary::read_u32);
  read_scope(r, &f.scope);
  return r.finish(std::move(f));
}

struct TopByDegreeFields {
  std::optional<std::string> direction;
  uint32_t top_k = 0;
  ScopeFields scope;
};

Expected<TopByDegreeFields> read_top_by_degree_options(napi_env env,
                                                       napi_value value) {
  TopByDegreeFields f;
  OptionReader r(env, value, "NativeTopByDegreeOptions");
  r.optional("direction", &f.direction, boundary::read_string)
      .required("topK", &f.top_k, boundary::read_u32);
  read_scope(r, &f.scope);
  return r.finish(std::move(f));
}

struct ComponentsFields {
  std::optional<std::string> mode;
  ScopeFields scope;
};

Expected<ComponentsFields> read_components_options(napi_env env,
                                                   napi_value value) {
  ComponentsFields f;
  OptionReader r(env, value, "NativeComponentsOptions");
  r.optional("mode", &f.mode, boundary::read_string);
  read_scope(r, &f.scope);
  return r.finish(std::move(f));
}

}  // namespace

napi_value page_rank(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  PageRankFields f = call.arg(0, read_page_rank_options);
  uint64_t generation = read_generation(call);
  if (call.failed()) return call.throw_error();
  auto scope = to_scope(call, f.scope);
  if (!scope) return call.throw_error();
  PageRankSettings settings;
  if (f.damping) settings.damping = *f.damping;
  if (f.max_iterations) settings.max_iterations = *f.max_iterations;
  if (f.tolerance) settings.tolerance = *f.tolerance;
  settings.top_k = f.top_k;
  return call.finish(index->page_rank_walk(*scope, f.undirected.value_or(false),
                                           settings, generation),
                     ranked_to_js);
}

napi_value top_by_degree(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  TopByDegreeFields f = call.arg(0, read_top_by_degree_options);
  uint64_t generation = read_generation(call);
  if (call.failed()) return call.throw_error();
  auto scope = to_scope(call, f.scope);
  if (!scope) return call.throw_error();
  const std::optional<std::string_view> direction =
      f.direction ? std::optional<std::string_view>(*f.direction)
                  : std::nullopt;
  return call.finish(
      index->top_by_degree_walk(*scope, parse_degree_direction(direction),
                                f.top_k, generation),
      ranked_to_js);
}

napi_value connected_components(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  ComponentsFields f = call.arg(0, read_components_options);
  uint64_t generation = read_generation(call);
  if (call.failed()) return call.throw_error();
  auto scope = to_scope(call, f.scope);
  if (!scope) return call.throw_error();
  const bool strong = f.mode && *f.mode == "strong";
  return call.finish(
      index->components_walk(*scope, strong, generation),
      [](napi_env e, const ComponentsResult& r) {
        const auto& ids = r.components.ids;
        return boundary::ObjectWriter(e)
            .set("nodeInts", boundary::js_buffer_copy(
                                 e, r.node_ints.data(),
                                 r.node_ints.size() * sizeof(uint64_t)))
            .set("componentIds",
                 boundary::js_buffer_copy(e, ids.data(),
                                          ids.size() * sizeof(uint32_t)))
            .set("componentCount", boundary::js_u32(e, r.components.count))
            .finish();
      });
}

// ---- Relationship statistics.

namespace {

const VerbMembership& membership(const Index& index) {
  return index.serving().membership();
}

uint64_t count_at(const Index& index, uint32_t type) {
  return type < kVerbTypeCount ? membership(index).type_count(type) : 0;
}

}  // namespace

napi_value get_relationship_count_by_type(napi_env env,
                                          napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string name = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(
      js_u32_limited(env, membership(*index).count_by_type_name(name)));
}

napi_value get_relationship_count_by_type_big(napi_env env,
                                              napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string name = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64(
      env, membership(*index).count_by_type_name(name)));
}

napi_value get_relationship_count_by_index(napi_env env,
                                           napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  uint32_t type = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64(env, count_at(*index, type)));
}

napi_value get_relationship_subtype_count(napi_env env,
                                          napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  uint32_t type = call.arg(0, boundary::read_u32);
  std::string subtype = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  uint64_t count = 0;
  if (type < kVerbTypeCount) {
    const auto& counts = membership(*index).subtype_counts(type);
    auto it = counts.find(subtype);
    if (it != counts.end()) count = it->second;
  }
  return call.finish(boundary::js_bigint_u64(env, count));
}

napi_value list_verb_subtypes(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  uint32_t type = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  std::vector<std::string_view> names;
  if (type < kVerbTypeCount)
    for (const auto& [name, _] : membership(*index).subtype_buckets(type))
      names.push_back(name);
  return call.finish(boundary::js_array(env, names.size(), [&](size_t i) {
    return boundary::js_string(env, names[i]);
  }));
}

napi_value get_all_relationship_counts_json(napi_env env,
                                            napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_string(env, index->relationship_counts_json()));
}

napi_value get_relationship_stats_json(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_string(env, index->relationship_stats_json()));
}

}  // namespace tavrin::graph::binding
