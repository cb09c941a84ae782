// The maintenance status row of one id store, computed from its debt
// record, and the write brake that the mapper derives from it.
// Thread-safe: reads the record's atomics only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result_objects.h"
#include "durable/maintenance.h"
#include "durable/shadow_store/maintenance_debt.h"

namespace tavrin::durable::shadow_store {

// What the status computation reads of a store's debt record (each field
// one atomic load, so the four may come from slightly different moments).
durable::MaintenanceDebtState debt_state(const MaintenanceDebt& debt);

// The status row of a store labelled `label` at the maintenance threshold, arena fields 0 for the
// caller to fill. `now` places the backoff deadline.
MaintenanceStatus debt_status(const MaintenanceDebt& debt,
                              std::string_view label,
                              WallTime now = Clock::system()->wall());

// The refusal text while `status` has its brake engaged: "<label> delta at
// <n> bytes (≥ 8× the <t>-byte threshold) with maintenance latched failing
// (<f> consecutive failures) — refusing <refused> until a maintain() pass
// converges"; nullopt when the brake is off. `refused` names the writes a
// store refuses (the mapper's: "new id mints").
std::optional<std::string> write_brake_text(
    const MaintenanceStatus& status,
    std::string_view refused = "new id mints");

// Whether the brake of the store could be engaged: the cheap test that
// spares the full status on every mint (latched, delta at the ceiling).
bool write_brake_possible(const MaintenanceDebt& debt);

}  // namespace tavrin::durable::shadow_store
