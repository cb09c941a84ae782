// Module functions planFind and validateFindPlan: convert and delegate.
#include <string>
#include <string_view>
#include <vector>

#include "boundary/registry_napi.h"
#include "column_store/column_store_napi.h"
#include "common/coding.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"
#include "metadata_index/metadata_index_class_napi.h"
#include "query_planner/execute/plan_find.h"

namespace tavrin::query_planner {
namespace {

using boundary::Expected;

// The page's ints as 8 little-endian bytes each.
std::vector<uint8_t> ints_buffer(const std::vector<uint64_t>& ints) {
  // Sized up front so that each int is stored in place: two ints make 16 bytes, the second from
  // byte 8 on, and 258 is written as 2, 1 and six zeros. An empty page gives an empty buffer.
  std::vector<uint8_t> bytes(ints.size() * 8);
  for (size_t i = 0; i < ints.size(); ++i) store_u64(&bytes[i * 8], ints[i]);
  return bytes;
}

Expected<napi_value> find_plan_result_to_js(napi_env env,
                                            FindPlanResult result) {
  // The result holds pointers to literals, which are copied into strings for the array writer.
  const std::vector<std::string> stages(result.stages.begin(),
                                        result.stages.end());
  // `ids` has no separators, so the width 36 does the cutting: 72 characters become two strings.
  // Entry i of `ids` and the 8 bytes at 8 * i of `ints` name the same entity. `total` and
  // `candidateCount` carry the same number.
  return boundary::ObjectWriter(env)
      .set("ids", boundary::js_fixed_width_string_array(env, result.ids, 36))
      .set("ints", boundary::js_result_buffer(env, ints_buffer(result.ints)))
      .set("total", boundary::js_bigint_u64(env, result.total))
      .set("emptyAt", boundary::js_string(env, result.empty_at))
      .set("stages", boundary::js_string_array(env, stages))
      .set("neighbours", boundary::js_bigint_u64(env, result.neighbours))
      .set("filtered", boundary::js_bigint_u64(env, result.filtered))
      .set("candidateCount", boundary::js_bigint_u64(env, result.total))
      .set("ordered", boundary::js_bigint_u64(env, result.ordered))
      .set("idsMaterialized",
           boundary::js_bigint_u64(env, result.ids_materialized))
      .finish();
}

// The lambda selects the overload that takes JSON text; the bare name plan_find would be ambiguous
// as a template argument.
const auto kPlanFind = boundary::register_function<
    [](const metadata_index::MetadataIndex& index,
       const graph::GraphAdjacencyIndex& graph,
       const column_store::ColumnStore& store, std::string_view plan) {
      return plan_find(index, graph, store, plan);
    },
    find_plan_result_to_js>("planFind");

// validate_find_plan has a single signature, so its address serves directly.
const auto kValidateFindPlan =
    boundary::register_function<&validate_find_plan>("validateFindPlan");

}  // namespace
}  // namespace tavrin::query_planner
