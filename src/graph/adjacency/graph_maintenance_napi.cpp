// The maintenance members of NativeGraphAdjacencyIndex: maintain (a promise;
// the passes run on the host's worker pool with their own references to the
// stores), maintenanceStatus, trimArenas and registerMaintenanceJob.
// Converts and delegates to graph_maintenance.h.
#include <chrono>
#include <optional>
#include <string>

#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "graph/adjacency/graph_adjacency_class_napi.h"
#include "graph/graph_maintenance.h"
#include "job_runtime/job_runtime_napi.h"

namespace tavrin::graph {
namespace {

using Index = GraphAdjacencyIndex;

GraphStores stores_of(const Index& index) {
  return GraphStores{index.verb_ids(), index.verb_endpoints_backing()};
}

auto maintain(Index& index, uint32_t budget_ms, std::optional<bool> force) {
  // Expired cursors release their pins before the pass looks at them.
  index.sweep_idle_cursors();
  return boundary::async_work([stores = stores_of(index),
                               budget = std::chrono::milliseconds(budget_ms),
                               force = force.value_or(false)] {
    return maintain_graph_stores(stores, budget, force);
  });
}

const boundary::ClassMembers kMaintenanceMembers{
    boundary::ClassSpec::of<Index>()
        .method<maintain>("maintain")
        .method<[](Index& i) { return graph_maintenance_status(stores_of(i)); }>(
            "maintenanceStatus")
        .method<[](Index& i) { return trim_graph_arenas(stores_of(i)); }>(
            "trimArenas")
        .method<[](Index& i, job_runtime::JobRuntimeObject& runtime,
                   boundary::WellFormedString name,
                   uint32_t installment_ms, uint32_t interval_ms) {
          register_graph_maintenance_job(*runtime.runtime->state(),
                                         stores_of(i), std::move(*name),
                                         installment_ms, interval_ms);
        }>("registerMaintenanceJob")};

}  // namespace
}  // namespace tavrin::graph
