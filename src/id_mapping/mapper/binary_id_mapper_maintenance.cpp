// The mapper's housekeeping over its two stores: maintenance passes, status
// rows and arena trims.
#include <malloc.h>

#include <algorithm>

#include "id_mapping/mapper/binary_id_mapper.h"

namespace tavrin::id_mapping {
namespace {

// Runs the two passes one after the other and returns one row for each, uuid_to_int first. The
// budget goes to the uuid_to_int pass only; the int_to_uuid pass takes just the force flag.
std::vector<MaintenanceReport> run_passes(ShadowPageMmapKv& uuid_to_int,
                                          ShadowPageI2uStore& int_to_uuid,
                                          std::chrono::nanoseconds budget,
                                          bool force) {
  std::vector<MaintenanceReport> rows;
  rows.reserve(2);
  rows.push_back(uuid_to_int.maintenance_report(budget, force));
  rows.push_back(int_to_uuid.maintenance_report(force));
  const bool compacted = std::any_of(
      rows.begin(), rows.end(),
      [](const MaintenanceReport& r) { return r.outcome == "compacted"; });
  // The passes dropped whole delta maps; give their pages back.
  if (compacted) malloc_trim(0);
  // Reached whether or not anything was compacted. One compacted store is enough to trigger the
  // trim, which covers the whole process heap and is therefore skipped when neither store
  // compacted.
  return rows;
}

}  // namespace

std::vector<MaintenanceReport> BinaryIdMapper::maintain(
    std::chrono::nanoseconds budget) {
  return run_passes(*uuid_to_int_, *int_to_uuid_, budget, /*force=*/false);
}

// Forcing does not lift the budget: it is still handed to the uuid_to_int pass together with the
// flag.
std::vector<MaintenanceReport> BinaryIdMapper::maintain_forced(
    std::chrono::nanoseconds budget) {
  return run_passes(*uuid_to_int_, *int_to_uuid_, budget, /*force=*/true);
}

std::vector<MaintenanceStatus> BinaryIdMapper::maintenance_status() const {
  std::vector<MaintenanceStatus> rows;
  rows.reserve(2);
  rows.push_back(uuid_to_int_->maintenance_status());
  rows.push_back(int_to_uuid_->maintenance_status());
  return rows;
}

std::vector<ArenaTrimReport> BinaryIdMapper::trim_arenas() {
  std::vector<ArenaTrimReport> rows;
  rows.reserve(4);
  // Each store appends its own reports to the shared list, so uuid_to_int rows come first. The
  // reserve of 4 is capacity only and does not limit how many may be added.
  uuid_to_int_->trim_arenas(&rows);
  int_to_uuid_->trim_arenas(&rows);
  return rows;
}

}  // namespace tavrin::id_mapping
