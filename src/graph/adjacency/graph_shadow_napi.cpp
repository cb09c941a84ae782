// NativeGraphAdjacencyIndex: shadow generations (begin, pages, removals,
// abort, swap, the abort reason) and the figures of both generations.
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"

namespace tavrin::graph {
namespace {

using boundary::Expected;
using boundary::js_u32_saturating;
using Index = GraphAdjacencyIndex;
using Texts = std::vector<std::string>;

// Serves the shadow figures, the serving figures and the `serving` part of a swap result, so a key
// added here shows up in all three.
Expected<napi_value> generation_stats_to_js(napi_env env,
                                            const GenerationStats& s) {
  // The uint64 figures go out as BigInt, since a JavaScript number is exact only up to 2^53.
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
  // Without a reason the key is left out altogether, so JavaScript reads undefined, not null or an
  // empty string.
  if (s.abort_reason)
    out.set("abortReason", boundary::js_string(env, *s.abort_reason));
  return out.finish();
}

// The two counts go through the saturating u32 writer, not through BigInt as the figures of a
// generation do.
Expected<napi_value> page_result_to_js(napi_env e,
                                       const ShadowPageApplyResult& r) {
  return boundary::ObjectWriter(e)
      .set("applied", js_u32_saturating(e, r.applied))
      .set("endpointsWritten", js_u32_saturating(e, r.endpoints_written))
      .set("needsFlush", boundary::js_bool(e, r.needs_flush))
      .finish();
}

// `serving` is a nested object with the same keys that servingGenerationStats returns, taken from
// the swap's own result and not read again from the index.
Expected<napi_value> swap_result_to_js(napi_env e, const ShadowSwapResult& r) {
  return boundary::ObjectWriter(e)
      .set("readGeneration", boundary::js_bigint_u64(e, r.read_generation))
      .set("serving", generation_stats_to_js(e, r.serving))
      .set("keptServingTrees", boundary::js_bool(e, r.kept_serving_trees))
      .set("retainedGenerations", js_u32_saturating(e, r.retained_generations))
      .finish();
}

// Packs the separate arguments of the JavaScript call into one CanonicalPage, in the order of its
// fields. Sources and targets have the same type, so swapping them here would still compile and
// would turn every edge round.
Result<ShadowPageApplyResult> apply_canonical_page(
    Index& index, const Texts& verb_ids, const std::vector<BigIntWord>& sources,
    const std::vector<BigIntWord>& targets, const std::vector<uint32_t>& types,
    const Texts& subtypes, BigIntWord generation) {
  return index.apply_canonical_page_to_shadow(
      CanonicalPage{verb_ids, sources, targets, types, subtypes, generation});
}

// Each entry binds a C++ callable to the name JavaScript calls. A second template argument is the
// function that turns the result into a JavaScript value; entries without one leave that to the
// registry.
const boundary::ClassMembers kShadowMembers{
    boundary::ClassSpec::of<Index>()
        .method<&Index::begin_shadow_generation>("beginShadowGeneration")
        .method<apply_canonical_page, page_result_to_js>(
            "applyCanonicalPageToShadow")
        .method<&Index::track_canonical_page_in_shadow, js_u32_saturating>(
            "trackCanonicalPageInShadow")
        .method<&Index::remove_verbs_from_shadow, js_u32_saturating>(
            "removeVerbsFromShadow")
        .method<&Index::abort_shadow_generation>("abortShadowGeneration")
        .method<&Index::take_shadow_abort_reason>("takeShadowAbortReason")
        .method<[](Index& i, std::optional<bool> keep) {
          // A call without the argument counts as false, so keeping must be asked for explicitly.
          return i.swap_shadow_generation(keep.value_or(false));
        },
                swap_result_to_js>("swapShadowGeneration")
        .method<&Index::shadow_stats, generation_stats_to_js>("shadowStats")
        .method<&Index::serving_generation_stats, generation_stats_to_js>(
            "servingGenerationStats")};

}  // namespace
}  // namespace tavrin::graph
