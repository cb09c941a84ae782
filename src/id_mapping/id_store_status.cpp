/*
 * Turns a store's maintenance debt counters into a status row and decides from them whether new id
 * mints are refused. A caller can ask write_brake_possible() first, which reads at most two
 * counters, and build the full row and its refusal text only when that says yes.
 */
#include "id_mapping/id_store_status.h"

#include "durable/maintenance.h"

namespace tavrin::id_mapping {

MaintenanceStatus debt_status(const MaintenanceDebt& debt,
                              std::string_view label) {
  // The four relaxed loads are independent, so under concurrent updates the row may mix values
  // from different moments.
  durable::MaintenanceDebtState state;
  state.delta_bytes = debt.delta_bytes.load(std::memory_order_relaxed);
  state.backoff_until_ms =
      debt.backoff_until_ms.load(std::memory_order_relaxed);
  state.consecutive_failures =
      debt.consecutive_failures.load(std::memory_order_relaxed);
  state.last_outcome = debt.last_outcome.load(std::memory_order_relaxed);
  return durable::compute_maintenance_status(std::string(label), state,
                                             kMaintenanceThresholdBytes);
}

std::optional<std::string> write_brake_text(const MaintenanceStatus& status) {
  if (!status.brake_engaged) return std::nullopt;
  return status.store + " delta at " + std::to_string(status.delta_bytes) +
         " bytes (≥ " + std::to_string(durable::kMaintenanceCeilingFactor) +
         "× the " + std::to_string(status.threshold_bytes) +
         "-byte threshold) with maintenance latched failing (" +
         std::to_string(status.consecutive_failures) +
         " consecutive failures) — refusing new id mints until a maintain() "
         "pass converges";
}

// Both conditions must hold, and the delta is read only once the failure count has reached the
// latch.
bool write_brake_possible(const MaintenanceDebt& debt) {
  return debt.consecutive_failures.load(std::memory_order_relaxed) >=
             durable::kMaintenanceLatchFailures &&
         debt.delta_bytes.load(std::memory_order_relaxed) >=
             kMaintenanceThresholdBytes * durable::kMaintenanceCeilingFactor;
}

}  // namespace tavrin::id_mapping
