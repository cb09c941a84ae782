// NativeGraphAdjacencyIndex: verb adds, removals, tracking and endpoint
// reads.
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"
#include "graph/type_vocabulary.h"

namespace tavrin::graph {
namespace {

using boundary::Call;
using boundary::Expected;
using Index = GraphAdjacencyIndex;

// A type index from JavaScript as adds and removals take it: one outside
// the vocabulary is the fallback.
uint32_t type_or_fallback(uint32_t type) {
  return type < kVerbTypeCount ? type : kFallbackTypeIndex;
}

// The type argument of the two adds: a name, or an index.
Expected<uint32_t> read_type_name(napi_env env, napi_value value) {
  auto name = boundary::read_well_formed_string(env, value);
  if (!name) return std::move(name).error();
  return type_index_or_fallback(Vocabulary::kVerb, *name);
}
Expected<uint32_t> read_type_index(napi_env env, napi_value value) {
  auto type = boundary::read_u32(env, value);
  if (!type) return std::move(type).error();
  return type_or_fallback(*type);
}

// An add's result is made by one call of an object-literal function: one
// host call per add, the object of one fixed shape from the start, instead
// of a property set (and a key text) per field.
constexpr std::string_view kAddResultSource =
    "(s, t, vs, vt, v) => ({ needsFlushSource: s, needsFlushTarget: t, "
    "needsFlushVerbsSource: vs, needsFlushVerbsTarget: vt, verbInt: v })";

Expected<napi_value> add_result_to_js(napi_env env, AddVerbOutcome outcome) {
  auto make = boundary::cached_script_function(env, "graph:addVerbResult",
                                               kAddResultSource);
  if (!make) return std::move(make).error();
  napi_value args[5];
  const bool flags[4] = {outcome.flags.source, outcome.flags.target,
                         outcome.flags.verbs_source,
                         outcome.flags.verbs_target};
  for (size_t i = 0; i < 4; ++i) {
    auto flag = boundary::js_bool(env, flags[i]);
    if (!flag) return std::move(flag).error();
    args[i] = *flag;
  }
  auto verb_int = boundary::js_bigint_u64(env, outcome.verb_int);
  if (!verb_int) return std::move(verb_int).error();
  args[4] = *verb_int;
  napi_value receiver, result;
  napi_status st = napi_get_undefined(env, &receiver);
  if (st == napi_ok)
    st = napi_call_function(env, receiver, *make, 5, args, &result);
  if (st != napi_ok)
    return boundary::BoundaryError::from(st, "Failed to create napi Object");
  return result;
}

Expected<napi_value> endpoints_to_js(napi_env env,
                                     const VerbEndpoints& endpoints) {
  return boundary::ObjectWriter(env)
      .set("sourceInt", boundary::js_bigint_u64(env, endpoints.source_int))
      .set("targetInt", boundary::js_bigint_u64(env, endpoints.target_int))
      .set("verbType", boundary::js_u32(env, endpoints.verb_type))
      .finish();
}

// The two adds: verbId, sourceInt, targetInt, a type (read by kReadType),
// subtype, generation. Written by hand: the three BigInts are converted
// after the other arguments, in the order sourceInt, targetInt, generation.
template <auto kReadType>
napi_value add_verb(napi_env env, napi_callback_info info) {
  Call call(env, info, 6);
  Index* index = call.receiver<Index>();
  std::string verb_id = call.arg(0, boundary::read_well_formed_string);
  uint32_t type = call.arg(3, kReadType);
  std::string subtype = call.arg(4, boundary::read_well_formed_string);
  uint64_t source = call.arg(1, read_graph_int<"sourceInt">);
  uint64_t target = call.arg(2, read_graph_int<"targetInt">);
  uint64_t generation = call.arg(5, read_graph_int<"generation">);
  if (call.failed()) return call.throw_error();
  return call.finish(
      index->add_verb(verb_id, source, target, type, subtype, generation),
      add_result_to_js);
}

Result<std::vector<std::string>> untracked_verb_ids(
    Index& index, const std::vector<std::string>& ids) {
  auto untracked = index.untracked_verb_ids(ids);
  if (!untracked) return untracked.error();
  std::vector<std::string> out;
  out.reserve(untracked->size());
  for (size_t i : *untracked) out.push_back(ids[i]);
  return out;
}

Expected<std::vector<std::string>> read_verb_ids(napi_env env,
                                                napi_value value) {
  return boundary::read_array(env, value, boundary::read_well_formed_string);
}

Expected<std::vector<uint64_t>> read_verb_ints(napi_env env,
                                               napi_value value) {
  return boundary::read_array(env, value, read_graph_int<"verbInt">);
}

using AtGeneration = GraphInt<"generation">;
// Verb ids, subtypes and type names are keys: a lone surrogate is refused.
using Text = boundary::WellFormedString;

const boundary::ClassMembers kVerbTrackingMembers{
    boundary::ClassSpec::of<Index>()
        .method<add_verb<read_type_name>>("addVerbWithEndpoints")
        .method<add_verb<read_type_index>>("addVerbWithEndpointsByIndex")
        .method<[](Index& i, Text verb_id, uint32_t type, Text subtype,
                   AtGeneration generation) {
          return i.remove_verb(*verb_id, type_or_fallback(type), *subtype,
                               *generation);
        }>("removeVerb")
        .method<[](Index& i, Text verb_id, AtGeneration generation) {
          return i.remove_verb_by_id_only(*verb_id, *generation);
        }>("removeVerbByIdOnly")
        .method<[](Index& i, Text verb_id, Text type_name) {
          return i.track_verb_id(
              *verb_id, type_index_or_fallback(Vocabulary::kVerb, *type_name));
        }>("trackVerbId")
        .method<[](Index& i, Text verb_id, uint32_t type, Text subtype) {
          return i.track_verb_id_full(*verb_id, type, *subtype);
        }>("trackVerbIdFull")
        .method<[](Index& i, boundary::Arg<read_verb_ids> ids) {
          return untracked_verb_ids(i, *ids);
        }>("untrackedVerbIds")
        .method<&Index::clear_verb_tracking>("clearVerbTracking")
        .method<[](Index& i, boundary::Arg<read_verb_ints> ints) {
          return i.verb_ints_to_uuids(*ints);
        }>("verbIntsToUuids")
        .method<[](const Index& i, Text verb_id) {
          return i.verb_endpoints(*verb_id);
        },
                endpoints_to_js>("getVerbEndpoints")
        // Lenient: a negative generation has no state (null); a wider one
        // is taken modulo 2^64.
        .method<[](Index& i, Text verb_id, BigIntWord generation) {
          std::optional<uint64_t> as_of;
          if (!generation.negative) as_of = generation.low;
          return i.verb_endpoints_at_generation(*verb_id, as_of);
        },
                endpoints_to_js>("getVerbEndpointsAtGeneration")};

}  // namespace
}  // namespace tavrin::graph
