/*
 * Runs maintenance, status and arena trimming over a graph index's two stores and joins their rows
 * into one list. The job functions wrap the unforced pass for the job runtime: each run calls
 * maintain_graph_stores() and turns any failed rows into one failure text through
 * failed_rows_text().
 */
#include "graph/graph_maintenance.h"

namespace tavrin::graph {

std::vector<MaintenanceReport> maintain_graph_stores(
    const GraphStores& stores, std::chrono::milliseconds budget, bool force) {
  std::vector<MaintenanceReport> rows;
  // A null handle is skipped, so it adds no rows and does not stop the other store's pass.
  if (stores.verb_ids)
    rows = force ? stores.verb_ids->run_forced_maintenance(budget)
                 : stores.verb_ids->run_maintenance(budget);
  if (stores.verb_endpoints) {
    std::optional<MaintenanceReport> row =
        force ? stores.verb_endpoints->run_forced_maintenance()
              : stores.verb_endpoints->run_maintenance();
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<MaintenanceStatus> graph_maintenance_status(
    const GraphStores& stores) {
  std::vector<MaintenanceStatus> rows;
  if (stores.verb_ids) rows = stores.verb_ids->maintenance_status();
  if (stores.verb_endpoints) {
    if (auto row = stores.verb_endpoints->maintenance_status())
      rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<ArenaTrimReport> trim_graph_arenas(const GraphStores& stores) {
  std::vector<ArenaTrimReport> rows;
  if (stores.verb_ids) rows = stores.verb_ids->trim_arenas();
  if (stores.verb_endpoints) stores.verb_endpoints->trim_arenas(&rows);
  return rows;
}

std::optional<std::string> failed_rows_text(
    const std::vector<MaintenanceReport>& rows) {
  std::string texts;
  uint64_t failed = 0;
  for (const MaintenanceReport& row : rows) {
    // Only the exact outcome "failed" counts; a row such as "already-running" leaves the job run
    // successful.
    if (row.outcome != "failed") continue;
    // The test sees the count before the increment, so the separator precedes every failure but
    // the first: two of them read "a: x; b: y".
    if (failed++) texts += "; ";
    texts += row.store + ": " + row.detail;
  }
  if (failed == 0) return std::nullopt;
  return "verb-store maintenance failed on " + std::to_string(failed) +
         " store(s) \u2014 " + texts;
}

job_runtime::JobSpec graph_maintenance_job_spec(std::string name,
                                                uint32_t installment_ms,
                                                uint32_t interval_ms) {
  job_runtime::JobSpec spec;
  spec.name = std::move(name);
  // The raise to 1 applies to the spec alone. Registering with 0 gives an installment of 1 ms,
  // while the body still receives a budget of 0.
  spec.installment_ms = installment_ms == 0 ? 1 : installment_ms;
  spec.interval_ms = interval_ms;
  spec.marker_backed = false;
  return spec;
}

job_runtime::NativeJobBody graph_maintenance_job_body(GraphStores stores,
                                                      uint32_t budget_ms) {
  // The handles are captured by value, so the stores stay alive while the runtime holds the body,
  // even after the index has gone.
  return [stores = std::move(stores),
          budget_ms](const job_runtime::NativeJobContext& context) {
    // Closing is checked only here; a pass that has begun is not interrupted by this function.
    if (context.closing()) return job_runtime::RunOutcome::success();
    const std::vector<MaintenanceReport> rows = maintain_graph_stores(
        stores, std::chrono::milliseconds(budget_ms), /*force=*/false);
    if (auto failure = failed_rows_text(rows))
      return job_runtime::RunOutcome::failed(std::move(*failure));
    return job_runtime::RunOutcome::success();
  };
}

void register_graph_maintenance_job(job_runtime::JobRuntimeState& runtime,
                                    const GraphStores& stores, std::string name,
                                    uint32_t installment_ms,
                                    uint32_t interval_ms) {
  job_runtime::register_native_job(
      runtime,
      graph_maintenance_job_spec(std::move(name), installment_ms, interval_ms),
      graph_maintenance_job_body(stores, installment_ms));
}

}  // namespace tavrin::graph
