/*
 * Names the maintenance enums by using each value as an index into a string table.
 */
#include "common/result_objects.h"

namespace tavrin {

const char* maintenance_urgency_name(MaintenanceUrgency urgency) {
  static const char* const kNames[] = {"normal", "highWater", "ceiling"};
  // No range check: a new enumerator needs its name at the matching position.
  return kNames[static_cast<uint8_t>(urgency)];
}

const char* maintenance_pass_outcome_name(MaintenancePassOutcome outcome) {
  static const char* const kNames[] = {"never", "completed", "failed",
                                       "deferred-pin"};
  return kNames[static_cast<uint8_t>(outcome)];
}

}  // namespace tavrin
