// The maintenance status row of one id store, computed from its debt
// record, and the write brake that the mapper derives from it.
// Thread-safe: reads the record's atomics only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "boundary/result_objects.h"
#include "id_mapping/maintenance_debt.h"

namespace tavrin::id_mapping {

// The status row of a store labelled `label` (kUuidToIntLabel or
// kIntToUuidLabel) at the maintenance threshold, arena fields 0 for the
// caller to fill.
MaintenanceStatus debt_status(const MaintenanceDebt& debt,
                              std::string_view label);

// The mapper's refusal text while `status` has its brake engaged: "<label>
// delta at <n> bytes (≥ 8× the <t>-byte threshold) with maintenance latched
// failing (<f> consecutive failures) — refusing new id mints until a
// maintain() pass converges"; nullopt when the brake is off.
std::optional<std::string> write_brake_text(const MaintenanceStatus& status);

// Whether the brake of the store could be engaged: the cheap test that
// spares the full status on every mint (latched, delta at the ceiling).
bool write_brake_possible(const MaintenanceDebt& debt);

}  // namespace tavrin::id_mapping
