// NativeGraphAdjacencyIndex: verb adds, removals, tracking and endpoint
// reads.
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_napi.h"
#include "graph/type_vocabulary.h"

namespace tavrin::graph::binding {

using boundary::Call;
using boundary::Expected;
using Index = GraphAdjacencyIndex;

namespace {

// A type index from JavaScript as adds and removals take it: one outside
// the vocabulary is the fallback.
uint32_t type_or_fallback(uint32_t type) {
  return type < kVerbTypeCount ? type : kFallbackTypeIndex;
}

Expected<napi_value> add_result_to_js(napi_env env, AddVerbOutcome outcome) {
  return boundary::ObjectWriter(env)
      .set("needsFlushSource", boundary::js_bool(env, outcome.flags.source))
      .set("needsFlushTarget", boundary::js_bool(env, outcome.flags.target))
      .set("needsFlushVerbsSource",
           boundary::js_bool(env, outcome.flags.verbs_source))
      .set("needsFlushVerbsTarget",
           boundary::js_bool(env, outcome.flags.verbs_target))
      .set("verbInt", boundary::js_bigint_u64(env, outcome.verb_int))
      .finish();
}

Expected<napi_value> endpoints_to_js(
    napi_env env, const std::optional<VerbEndpoints>& endpoints) {
  if (!endpoints) return boundary::js_null(env);
  return boundary::ObjectWriter(env)
      .set("sourceInt", boundary::js_bigint_u64(env, endpoints->source_int))
      .set("targetInt", boundary::js_bigint_u64(env, endpoints->target_int))
      .set("verbType", boundary::js_u32(env, endpoints->verb_type))
      .finish();
}

// The two adds: verbId, sourceInt, targetInt, a type (read by `read_type`),
// subtype, generation; the BigInts converted in the order sourceInt,
// targetInt, generation, after the other arguments.
template <class ReadType>
napi_value add_with(napi_env env, napi_callback_info info, ReadType read_type) {
  Call call(env, info, 6);
  Index* index = call.receiver<Index>();
  std::string verb_id = call.arg(0, boundary::read_string);
  uint32_t type = call.arg(3, read_type);
  std::string subtype = call.arg(4, boundary::read_string);
  uint64_t source = call.arg(1, GraphInt{"sourceInt"});
  uint64_t target = call.arg(2, GraphInt{"targetInt"});
  uint64_t generation = call.arg(5, GraphInt{"generation"});
  if (call.failed()) return call.throw_error();
  return call.finish(
      index->add_verb(verb_id, source, target, type, subtype, generation),
      add_result_to_js);
}

}  // namespace

napi_value add_verb_with_endpoints(napi_env env, napi_callback_info info) {
  return add_with(env, info,
                  [](napi_env e, napi_value v) -> Expected<uint32_t> {
                    auto name = boundary::read_string(e, v);
                    if (!name) return std::move(name).error();
                    return type_index_or_fallback(Vocabulary::kVerb, *name);
                  });
}

napi_value add_verb_with_endpoints_by_index(napi_env env,
                                            napi_callback_info info) {
  return add_with(env, info,
                  [](napi_env e, napi_value v) -> Expected<uint32_t> {
                    auto type = boundary::read_u32(e, v);
                    if (!type) return std::move(type).error();
                    return type_or_fallback(*type);
                  });
}

napi_value remove_verb(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  std::string verb_id = call.arg(0, boundary::read_string);
  uint32_t type = call.arg(1, boundary::read_u32);
  std::string subtype = call.arg(2, boundary::read_string);
  uint64_t generation = call.arg(3, GraphInt{"generation"});
  if (call.failed()) return call.throw_error();
  return call.finish_status(
      index->remove_verb(verb_id, type_or_fallback(type), subtype, generation));
}

napi_value remove_verb_by_id_only(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string verb_id = call.arg(0, boundary::read_string);
  uint64_t generation = call.arg(1, GraphInt{"generation"});
  if (call.failed()) return call.throw_error();
  return call.finish(index->remove_verb_by_id_only(verb_id, generation),
                     boundary::js_bool);
}

napi_value track_verb_id(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string verb_id = call.arg(0, boundary::read_string);
  std::string type_name = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->track_verb_id(
      verb_id, type_index_or_fallback(Vocabulary::kVerb, type_name)));
}

napi_value track_verb_id_full(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  Index* index = call.receiver<Index>();
  std::string verb_id = call.arg(0, boundary::read_string);
  uint32_t type = call.arg(1, boundary::read_u32);
  std::string subtype = call.arg(2, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->track_verb_id_full(verb_id, type, subtype));
}

napi_value untracked_verb_ids(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::vector<std::string> ids = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_string);
  });
  if (call.failed()) return call.throw_error();
  auto untracked = call.value(index->untracked_verb_ids(ids));
  if (!untracked) return call.throw_error();
  return call.finish(boundary::js_array(env, untracked->size(), [&](size_t i) {
    return boundary::js_string(env, ids[(*untracked)[i]]);
  }));
}

napi_value clear_verb_tracking(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  index->clear_verb_tracking();
  return call.finish_undefined();
}

napi_value verb_ints_to_uuids(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::vector<uint64_t> ints = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, GraphInt{"verbInt"});
  });
  if (call.failed()) return call.throw_error();
  const auto uuids = index->verb_ints_to_uuids(ints);
  return call.finish(boundary::js_array(env, uuids.size(), [&](size_t i) {
    return boundary::js_optional_string(env, uuids[i]);
  }));
}

napi_value get_verb_endpoints(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string verb_id = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(index->verb_endpoints(verb_id), endpoints_to_js);
}

napi_value get_verb_endpoints_at_generation(napi_env env,
                                            napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string verb_id = call.arg(0, boundary::read_string);
  // Lenient: a negative generation has no state (null); a wider one is
  // taken modulo 2^64.
  BigIntWord generation = call.arg(1, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  std::optional<uint64_t> as_of;
  if (!generation.negative) as_of = generation.low;
  return call.finish(index->verb_endpoints_at_generation(verb_id, as_of),
                     endpoints_to_js);
}

}  // namespace tavrin::graph::binding
