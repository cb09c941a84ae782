// Shadow-page store maintenance: the outcome of one pass, the report row
// built from it, and the status row computed from a store's debt state.
// The result structs live in common/result_objects.h; this file fills them.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/result_objects.h"

namespace tavrin::durable {

// A store is latched after this many failed passes in a row.
inline constexpr uint32_t kMaintenanceLatchFailures = 3;
// Delta at these multiples of the threshold: high water, then the ceiling
// at which a latched store's write brake engages.
inline constexpr uint64_t kMaintenanceHighWaterFactor = 2;
inline constexpr uint64_t kMaintenanceCeilingFactor = 8;

// The result of one maintenance pass of a shadow-page store.
struct MaintenanceOutcome {
  struct Compacted {
    uint64_t tail_replayed = 0;  // delta-tail records replayed at the swap
    // The store's delta log write offset before and after the pass, and the
    // pass's duration. The report row takes its own measurements instead.
    uint64_t delta_bytes_before = 0;
    uint64_t delta_bytes_after = 0;
    uint64_t duration_ms = 0;
  };
  struct BelowThreshold {
    uint64_t delta_bytes = 0;
  };
  struct DeferredPin {
    uint64_t min_pinned_generation = 0;
    uint64_t delta_bytes = 0;  // the delta log's write offset at deferral
  };
  struct BackingOff {
    uint32_t consecutive_failures = 0;
    uint64_t retry_in_ms = 0;
  };
  struct AlreadyRunning {};
  struct Failed {
    std::string error;  // the failure's display text
  };
  using Variant = std::variant<Compacted, BelowThreshold, DeferredPin,
                               BackingOff, AlreadyRunning, Failed>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> MaintenanceOutcome(
      T&& outcome)  // NOLINT: implicit from each kind
      : value(std::forward<T>(outcome)) {}

  Variant value;
};

// One report row: slug and detail by outcome ("compacted" with an empty
// detail and the replayed count; "below-threshold", "<n> bytes ≤ threshold";
// "deferred-pin", "min pinned generation <g>"; "backing-off", "<f>
// consecutive failure(s); retry in <ms> ms"; "already-running", empty;
// "failed", the error text), tail replayed 0 but for "compacted", duration
// in whole milliseconds (truncated; 0 for a negative duration).
MaintenanceReport make_maintenance_report(std::string store,
                                          MaintenanceOutcome outcome,
                                          uint64_t before_bytes,
                                          uint64_t after_bytes,
                                          std::chrono::nanoseconds duration);

// What the status computation reads of a store's maintenance debt.
struct MaintenanceDebtState {
  uint64_t delta_bytes = 0;
  // Wall-clock milliseconds since the Unix epoch before which no unforced
  // pass runs; 0 when no retry is pending.
  uint64_t backoff_until_ms = 0;
  uint32_t consecutive_failures = 0;
  uint8_t last_outcome = 0;  // a MaintenancePassOutcome code
};

// One status row for `store` (arena fields 0, for the owning class to fill).
// Debt = delta above threshold; urgency "ceiling" from 8 x threshold,
// "highWater" from 2 x; latched from 3 consecutive failures; brake = latched
// and at the ceiling; an outcome code above 3 reads "never"; backoff
// remaining = deadline - `now` in whole milliseconds, 0 once passed (the
// deadline itself when `now` is before the epoch).
MaintenanceStatus compute_maintenance_status(
    std::string store, const MaintenanceDebtState& debt,
    uint64_t threshold_bytes, WallTime now = Clock::system()->wall());

}  // namespace tavrin::durable
