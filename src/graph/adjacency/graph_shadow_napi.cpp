// NativeGraphAdjacencyIndex: shadow generations (begin, pages, removals,
// abort, swap, the abort reason) and the figures of both generations.
#include <string>
#include <vector>

#include "graph/adjacency/graph_adjacency_napi.h"

namespace tavrin::graph::binding {

using boundary::Call;
using boundary::Expected;
using Index = GraphAdjacencyIndex;

namespace {

auto read_strings = [](napi_env e, napi_value v) {
  return boundary::read_array(e, v, boundary::read_string);
};
auto read_bigints = [](napi_env e, napi_value v) {
  return boundary::read_array(e, v, boundary::read_bigint_word);
};
auto read_u32s = [](napi_env e, napi_value v) {
  return boundary::read_array(e, v, boundary::read_u32);
};

Expected<napi_value> stats_to_js(napi_env env, const GenerationStats& s) {
  auto big = [&](uint64_t v) { return boundary::js_bigint_u64(env, v); };
  boundary::ObjectWriter out(env);
  out.set("active", boundary::js_bool(env, s.active))
      .set("verbIdCount", big(s.verb_id_count))
      .set("memTableEntries", big(s.mem_table_entries))
      .set("needsFlush", boundary::js_bool(env, s.needs_flush))
      .set("membershipBytes", big(s.membership_bytes))
      .set("typeUnionBytes", big(s.type_union_bytes))
      .set("subtypeBucketBytes", big(s.subtype_bucket_bytes))
      .set("subtypeCountBytes", big(s.subtype_count_bytes))
      .set("typeCountBytes", big(s.type_count_bytes))
      .set("memTableBytes", big(s.mem_table_bytes))
      .set("totalBytes", big(s.total_bytes));
  if (s.abort_reason)
    out.set("abortReason", boundary::js_string(env, *s.abort_reason));
  return out.finish();
}

// A member without arguments: `run(index)` gives the core result, `write`
// converts it.
template <class Run, class Write>
napi_value no_args(napi_env env, napi_callback_info info, Run run,
                   Write write) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(write(env, run(*index)));
}

}  // namespace

napi_value begin_shadow_generation(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->begin_shadow_generation());
}

napi_value apply_canonical_page_to_shadow(napi_env env,
                                          napi_callback_info info) {
  Call call(env, info, 6);
  Index* index = call.receiver<Index>();
  std::vector<std::string> verb_ids = call.arg(0, read_strings);
  std::vector<BigIntWord> sources = call.arg(1, read_bigints);
  std::vector<BigIntWord> targets = call.arg(2, read_bigints);
  std::vector<uint32_t> types = call.arg(3, read_u32s);
  std::vector<std::string> subtypes = call.arg(4, read_strings);
  BigIntWord generation = call.arg(5, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  CanonicalPage page{verb_ids, sources, targets, types, subtypes, generation};
  return call.finish(
      index->apply_canonical_page_to_shadow(page),
      [](napi_env e, const ShadowPageApplyResult& r) {
        return boundary::ObjectWriter(e)
            .set("applied", js_u32_limited(e, r.applied))
            .set("endpointsWritten", js_u32_limited(e, r.endpoints_written))
            .set("needsFlush", boundary::js_bool(e, r.needs_flush))
            .finish();
      });
}

napi_value track_canonical_page_in_shadow(napi_env env,
                                          napi_callback_info info) {
  Call call(env, info, 3);
  Index* index = call.receiver<Index>();
  std::vector<std::string> verb_ids = call.arg(0, read_strings);
  std::vector<uint32_t> types = call.arg(1, read_u32s);
  std::vector<std::string> subtypes = call.arg(2, read_strings);
  if (call.failed()) return call.throw_error();
  return call.finish(
      index->track_canonical_page_in_shadow(verb_ids, types, subtypes),
      js_u32_limited);
}

napi_value remove_verbs_from_shadow(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::vector<std::string> verb_ids = call.arg(0, read_strings);
  if (call.failed()) return call.throw_error();
  return call.finish(index->remove_verbs_from_shadow(verb_ids), js_u32_limited);
}

napi_value abort_shadow_generation(napi_env env, napi_callback_info info) {
  return no_args(
      env, info, [](Index& i) { return i.abort_shadow_generation(); },
      boundary::js_bool);
}

napi_value take_shadow_abort_reason(napi_env env, napi_callback_info info) {
  return no_args(
      env, info, [](Index& i) { return i.take_shadow_abort_reason(); },
      boundary::js_optional_string);
}

napi_value swap_shadow_generation(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  const bool keep = call.optional_arg(0, boundary::read_bool).value_or(false);
  if (call.failed()) return call.throw_error();
  return call.finish(index->swap_shadow_generation(keep),
                     [](napi_env e, const ShadowSwapResult& r) {
                       return boundary::ObjectWriter(e)
                           .set("readGeneration",
                                boundary::js_bigint_u64(e, r.read_generation))
                           .set("serving", stats_to_js(e, r.serving))
                           .set("keptServingTrees",
                                boundary::js_bool(e, r.kept_serving_trees))
                           .set("retainedGenerations",
                                js_u32_limited(e, r.retained_generations))
                           .finish();
                     });
}

napi_value shadow_stats(napi_env env, napi_callback_info info) {
  return no_args(
      env, info, [](Index& i) { return i.shadow_stats(); }, stats_to_js);
}

napi_value serving_generation_stats(napi_env env, napi_callback_info info) {
  return no_args(
      env, info, [](Index& i) { return i.serving_generation_stats(); },
      stats_to_js);
}

}  // namespace tavrin::graph::binding
