// NativeGraphAdjacencyIndex: PageRank, degree ranking, connected components
// and the relationship statistics.
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"
#include "graph/type_vocabulary.h"

namespace tavrin::graph {
namespace {

using boundary::BigIntValue;
using boundary::BufferView;
using boundary::Expected;
using boundary::OptionReader;
using Index = GraphAdjacencyIndex;

// Keeps each element as the raw BigIntValue, so a negative or oversized seed survives until
// to_scope can reject it with its own message.
Expected<std::vector<BigIntValue>> read_seed_array(napi_env env,
                                                   napi_value value) {
  return boundary::read_array(env, value, boundary::read_bigint);
}

// The scope fields as read; the seeds' range is checked only when no opaque
// set replaces them.
struct ScopeFields {
  std::optional<std::vector<BigIntValue>> seeds;
  // to_scope hands on a span of this buffer instead of copying it, so the bytes must stay in place
  // until the walk that takes the scope has returned.
  std::optional<BufferView> seeds_opaque;
  std::optional<uint32_t> scope_depth;
};

// Chains the scope fields onto the caller's reader, so they sit beside the walk's own options in
// one object. It has to run before the caller's r.finish, which closes the read and moves the
// fields out.
void read_scope(OptionReader& r, ScopeFields* f) {
  r.optional("seeds", &f->seeds, read_seed_array)
      .optional("seedsOpaque", &f->seeds_opaque, boundary::read_buffer)
      .optional("scopeDepth", &f->scope_depth, boundary::read_u32);
}

// Turns the fields as read into the scope a walk takes. With an opaque set present the seeds are
// not looked at, so a list holding -1 raises no error then; without one, the first seed outside
// u64 ends the conversion as invalid_argument. With neither given, both seed members stay absent.
Result<RankingScope> to_scope(const ScopeFields& f) {
  RankingScope scope;
  // Copied even when absent: the default depth is not filled in here.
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
      if (!seed) return Status::invalid_argument(seed.error().message);
      seeds.push_back(*seed);
    }
    // An empty seed array still sets this member, so the walk sees a present but empty list, which
    // is not the same as no seeds.
    scope.seeds = std::move(seeds);
  }
  return scope;
}

// The optional generation argument that follows each walk's options.
using Generation = std::optional<GraphInt<"generation">>;
// The first star opens the optional, the second takes the integer out of the GraphInt. An absent
// argument means the current generation.
uint64_t generation_of(const Generation& g) {
  return g ? **g : kCurrentGeneration;
}

// Hands both vectors over as raw bytes in parallel: 8-byte entity ints and 8-byte doubles, so 3
// ranked nodes make two buffers of 24 bytes, and entry i of one belongs to entry i of the other.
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

// The two buffers share positions but not element width: 3 nodes give 24 bytes of nodeInts and 12
// bytes of componentIds, as the ids are u32.
Expected<napi_value> components_to_js(napi_env e, const ComponentsResult& r) {
  const auto& ids = r.components.ids;
  return boundary::ObjectWriter(e)
      .set("nodeInts",
           boundary::js_buffer_copy(e, r.node_ints.data(),
                                    r.node_ints.size() * sizeof(uint64_t)))
      .set("componentIds", boundary::js_buffer_copy(
                               e, ids.data(), ids.size() * sizeof(uint32_t)))
      .set("componentCount", boundary::js_u32(e, r.components.count))
      .finish();
}

// Each field is optional so that page_rank can tell an option left out, which keeps the default in
// PageRankSettings, from one given as 0 or false.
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

// Converts the scope first, so a bad seed returns before the index is asked to walk. Only options
// that are present overwrite the defaults: maxIterations of 0 replaces 20, while leaving it out
// keeps 20.
Result<RankedNodes> page_rank(Index& index,
                              boundary::Arg<read_page_rank_options> f,
                              const Generation& generation) {
  auto scope = to_scope(f->scope);
  if (!scope) return scope.error();
  PageRankSettings settings;
  if (f->damping) settings.damping = *f->damping;
  if (f->max_iterations) settings.max_iterations = *f->max_iterations;
  if (f->tolerance) settings.tolerance = *f->tolerance;
  // Needs no presence check, since both sides are optional and an absent topK already means every
  // node.
  settings.top_k = f->top_k;
  return index.page_rank_walk(*scope, f->undirected.value_or(false), settings,
                              generation_of(generation));
}

struct TopByDegreeFields {
  std::optional<std::string> direction;
  // The 0 is only a starting value: the reader lists topK as required, unlike the topK of
  // PageRank.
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

Result<RankedNodes> top_by_degree(Index& index,
                                  boundary::Arg<read_top_by_degree_options> f,
                                  const Generation& generation) {
  auto scope = to_scope(f->scope);
  if (!scope) return scope.error();
  // The view points into the string held by f and is used up by parse_degree_direction, which
  // returns an enum, so no reference to the text reaches the walk.
  const std::optional<std::string_view> direction =
      f->direction ? std::optional<std::string_view>(*f->direction)
                   : std::nullopt;
  return index.top_by_degree_walk(*scope, parse_degree_direction(direction),
                                  f->top_k, generation_of(generation));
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

Result<ComponentsResult> connected_components(
    Index& index, boundary::Arg<read_components_options> f,
    const Generation& generation) {
  auto scope = to_scope(f->scope);
  if (!scope) return scope.error();
  // Only the exact text "strong" selects strong components; no mode, "weak" or "Strong" all give
  // weak ones, without an error.
  const bool strong = f->mode && *f->mode == "strong";
  return index.components_walk(*scope, strong, generation_of(generation));
}

// ---- Relationship statistics.

const VerbMembership& membership(const Index& index) {
  // Statistics come from the serving generation, so rows written to an open shadow do not show
  // here until a swap.
  return index.serving().membership();
}

uint64_t count_by_type_name(const Index& index, std::string_view name) {
  return membership(index).count_by_type_name(name);
}

// The range check comes before the lookup because type arrives from the caller unchecked. An index
// of kVerbTypeCount or more counts as 0 rather than failing.
uint64_t count_at(const Index& index, uint32_t type) {
  return type < kVerbTypeCount ? membership(index).type_count(type) : 0;
}

// Uses find so that a subtype never seen under this type gives 0, the same answer as a type out of
// range.
uint64_t subtype_count(const Index& index, uint32_t type,
                       const std::string& subtype) {
  if (type >= kVerbTypeCount) return 0;
  const auto& counts = membership(index).subtype_counts(type);
  auto it = counts.find(subtype);
  return it != counts.end() ? it->second : 0;
}

// The views point at the names held by the membership's buckets, so they must be turned into JS
// strings before the membership changes. A type out of range gives an empty list.
std::vector<std::string_view> verb_subtypes(const Index& index,
                                            uint32_t type) {
  std::vector<std::string_view> names;
  if (type < kVerbTypeCount)
    for (const auto& [name, _] : membership(index).subtype_buckets(type))
      names.push_back(name);
  return names;
}

// A second template argument names the converter for the result. count_by_type_name is bound twice
// for that reason: the plain name goes through a saturating u32, and the Big name serves counts
// that do not fit in 32 bits.
const boundary::ClassMembers kRankingMembers{
    boundary::ClassSpec::of<Index>()
        .method<page_rank, ranked_to_js>("pageRank")
        .method<top_by_degree, ranked_to_js>("topByDegree")
        .method<connected_components, components_to_js>("connectedComponents")
        .method<count_by_type_name, boundary::js_u32_saturating>(
            "getRelationshipCountByType")
        .method<count_by_type_name>("getRelationshipCountByTypeBig")
        .method<count_at>("getRelationshipCountByIndex")
        .method<subtype_count>("getRelationshipSubtypeCount")
        .method<verb_subtypes>("listVerbSubtypes")
        .method<&Index::relationship_counts_json>(
            "getAllRelationshipCountsJson")
        .method<&Index::relationship_stats_json>("getRelationshipStatsJson")};

}  // namespace
}  // namespace tavrin::graph
