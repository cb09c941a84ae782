// The maintenance members of NativeGraphAdjacencyIndex: maintain (a promise;
// the passes run on the host's worker pool with their own references to the
// stores), maintenanceStatus, trimArenas and registerMaintenanceJob.
// Converts and delegates to graph_maintenance.h.
#include <chrono>
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/result_objects_napi.h"
#include "graph/adjacency/graph_adjacency_napi.h"
#include "graph/graph_maintenance.h"
#include "job_runtime/job_runtime_napi.h"

namespace tavrin::graph::binding {
namespace {

using boundary::Call;
using boundary::Expected;
using Index = GraphAdjacencyIndex;

GraphStores stores_of(const Index& index) {
  return GraphStores{index.verb_ids(), index.verb_endpoints_backing()};
}

Expected<job_runtime::JobRuntimeObject*> read_runtime(napi_env env,
                                                      napi_value value) {
  return boundary::recover_from_js<job_runtime::JobRuntimeObject>(env, value);
}

}  // namespace

napi_value maintain(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  const uint32_t budget_ms = call.arg(0, boundary::read_u32);
  bool force = false;
  const napi_valuetype kind = boundary::kind_of(env, call.arg_value(1));
  if (kind != napi_undefined && kind != napi_null)
    force = call.arg(1, boundary::read_bool);
  if (call.failed()) return call.throw_error();
  // Expired cursors release their pins before the pass looks at them.
  index->sweep_idle_cursors();
  return boundary::queue_async(
      call,
      [stores = stores_of(*index),
       budget = std::chrono::milliseconds(budget_ms),
       force]() -> Expected<std::vector<MaintenanceReport>> {
        return maintain_graph_stores(stores, budget, force);
      },
      [](napi_env e, std::vector<MaintenanceReport> rows) {
        return boundary::maintenance_reports_to_js(e, rows);
      });
}

napi_value maintenance_status(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::maintenance_statuses_to_js(
      env, graph_maintenance_status(stores_of(*index))));
}

napi_value trim_arenas(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::trim_reports_to_js(env, trim_graph_arenas(stores_of(*index))));
}

napi_value register_maintenance_job(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  job_runtime::JobRuntimeObject* runtime = call.arg(0, read_runtime);
  std::string name = call.arg(1, boundary::read_string);
  const uint32_t installment_ms = call.arg(2, boundary::read_u32);
  const uint32_t interval_ms = call.arg(3, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  register_graph_maintenance_job(*runtime->runtime->state(), stores_of(*index),
                                 std::move(name), installment_ms, interval_ms);
  return call.finish(boundary::js_undefined(env));
}

}  // namespace tavrin::graph::binding
