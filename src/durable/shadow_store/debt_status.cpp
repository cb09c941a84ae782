/*
 * Turns a store's live debt record into a status row and decides from it whether writes are
 * refused. debt_state() copies the atomics, debt_status() hands the copy to the shared
 * computation, and write_brake_text() words the refusal from the finished row.
 * write_brake_possible() is the cheap test to run first.
 */
#include "durable/shadow_store/debt_status.h"

#include "durable/maintenance.h"

namespace tavrin::durable::shadow_store {

durable::MaintenanceDebtState debt_state(const MaintenanceDebt& debt) {
  durable::MaintenanceDebtState s;
  s.delta_bytes = debt.delta_bytes.load(std::memory_order_acquire);
  s.backoff_until_ms = debt.backoff_until_ms.load(std::memory_order_acquire);
  s.consecutive_failures =
      debt.consecutive_failures.load(std::memory_order_acquire);
  s.last_outcome = debt.last_outcome.load(std::memory_order_acquire);
  return s;
}

MaintenanceStatus debt_status(const MaintenanceDebt& debt,
                              std::string_view label, WallTime now) {
  return durable::compute_maintenance_status(
      std::string(label), debt_state(debt), debt.threshold_bytes, now);
}

std::optional<std::string> write_brake_text(const MaintenanceStatus& status,
                                            std::string_view refused) {
  if (!status.brake_engaged) return std::nullopt;
  return status.store + " delta at " + std::to_string(status.delta_bytes) +
         " bytes (≥ " + std::to_string(durable::kMaintenanceCeilingFactor) +
         "× the " + std::to_string(status.threshold_bytes) +
         "-byte threshold) with maintenance latched failing (" +
         std::to_string(status.consecutive_failures) +
         " consecutive failures) — refusing " + std::string(refused) +
         " until a maintain() pass converges";
}

// Needs both a latched failure streak and a delta at the ceiling; with the default threshold of
// 8388608 and a factor of 8 that is 67108864 bytes. Relaxed loads are enough for a hint, as the
// full status reads the fields again.
bool write_brake_possible(const MaintenanceDebt& debt) {
  return debt.consecutive_failures.load(std::memory_order_relaxed) >=
             durable::kMaintenanceLatchFailures &&
         debt.delta_bytes.load(std::memory_order_relaxed) >=
             debt.threshold_bytes * durable::kMaintenanceCeilingFactor;
}

}  // namespace tavrin::durable::shadow_store
