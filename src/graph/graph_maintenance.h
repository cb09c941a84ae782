// The maintenance of a graph index's durable stores: the verb-id
// namespace's two id stores and the verb-endpoints backing. What the
// index's maintain / maintenanceStatus / trimArenas / registerMaintenanceJob
// call: one pass over both stores, their status rows, their arena trims, and
// the native job whose runs make the same unforced pass.
//
// The stores are reached through shared handles only (never the index), so
// that a pass can run on a worker thread and outlive the call that started
// it. Rows come namespace first, then "verb-endpoints". In-memory stores
// contribute no rows.
//
// Thread safety: every function is safe on any thread; the stores lock
// internally, and concurrent passes are answered "already-running" by the
// stores' own single-flight guards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result_objects.h"
#include "graph/verb_endpoints/verb_endpoints_backing.h"
#include "graph/verb_id_namespace.h"
#include "job_runtime/native_job.h"

namespace tavrin::graph {

// The two stores a graph index maintains, shared with its maintenance work.
struct GraphStores {
  std::shared_ptr<VerbIdNamespace> verb_ids;
  std::shared_ptr<VerbEndpointsBacking> verb_endpoints;
};

// One pass over both stores. `budget` goes to the namespace's pass only
// (the endpoints pass has none). Forced: no threshold and no backoff, for
// either store. Never fails: a failed store pass is a "failed" row.
std::vector<MaintenanceReport> maintain_graph_stores(
    const GraphStores& stores, std::chrono::milliseconds budget, bool force);

// The status rows: the namespace's, then "verb-endpoints".
std::vector<MaintenanceStatus> graph_maintenance_status(
    const GraphStores& stores);

// The trim rows: the namespace's, then the backing's (base, delta log,
// archives). The namespace's trim is finished before the backing's takes
// its store's lock.
std::vector<ArenaTrimReport> trim_graph_arenas(const GraphStores& stores);

// The failure of a job run whose rows hold "failed" ones:
// "verb-store maintenance failed on <n> store(s) — <store>: <detail>; ...";
// nullopt when none failed.
std::optional<std::string> failed_rows_text(
    const std::vector<MaintenanceReport>& rows);

// The JobSpec of the maintenance job: `installment_ms` (0 raised to 1), the
// interval always set, not marker-backed.
job_runtime::JobSpec graph_maintenance_job_spec(std::string name,
                                                uint32_t installment_ms,
                                                uint32_t interval_ms);

// The job's body: returns success at once when the runtime is closing;
// otherwise one unforced pass (namespace budget `budget_ms`, 0 kept) that
// fails with failed_rows_text() when a store's pass failed. Holds `stores`
// for as long as the body lives.
job_runtime::NativeJobBody graph_maintenance_job_body(GraphStores stores,
                                                      uint32_t budget_ms);

// Registers (or re-registers in place) the maintenance job in `runtime`.
void register_graph_maintenance_job(job_runtime::JobRuntimeState& runtime,
                                    const GraphStores& stores, std::string name,
                                    uint32_t installment_ms,
                                    uint32_t interval_ms);

}  // namespace tavrin::graph
