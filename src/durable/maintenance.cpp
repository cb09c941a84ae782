/*
 * Turns the result of a maintenance pass into a report row, and a store's debt counters into a
 * status row. The two functions are independent and keep no state: the first visits the outcome
 * variant to choose a slug and detail, the second compares the delta with multiples of the
 * threshold. Neither reads files or starts a pass.
 */
#include "durable/maintenance.h"

#include <limits>

namespace tavrin::durable {
namespace {

// threshold * factor, saturating: a delta can never reach an overflowed
// multiple.
uint64_t times(uint64_t threshold, uint64_t factor) {
  // With a factor of 8, a threshold of 2^61 would wrap to 0 and put every delta at the ceiling;
  // saturating avoids that.
  uint64_t out;
  if (__builtin_mul_overflow(threshold, factor, &out)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return out;
}

// Merges several lambdas into one callable whose overloads std::visit picks from by alternative
// type. An alternative that no lambda accepts fails to compile, so a new outcome kind needs its
// own branch below.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

MaintenanceReport make_maintenance_report(std::string store,
                                          MaintenanceOutcome outcome,
                                          uint64_t before_bytes,
                                          uint64_t after_bytes,
                                          std::chrono::nanoseconds duration) {
  using O = MaintenanceOutcome;
  MaintenanceReport row;
  row.store = std::move(store);
  row.before_bytes = before_bytes;
  row.after_bytes = after_bytes;
  // The sign is tested before the cast, since a negative count would become a huge unsigned
  // number. 1,999,999 ns gives 1 ms.
  row.duration_ms = duration.count() <= 0
                        ? 0
                        : static_cast<uint64_t>(duration.count()) / 1'000'000;
  // The lambdas take mutable references because `outcome` is this function's own copy, which lets
  // the failure text be moved out instead of copied.
  std::visit(Overloaded{
                 [&](O::Compacted& c) {
                   row.outcome = "compacted";
                   row.tail_replayed = c.tail_replayed;
                 },
                 [&](O::BelowThreshold& b) {
                   row.outcome = "below-threshold";
                   row.detail = std::to_string(b.delta_bytes) +
                                " bytes \u2264 threshold";
                 },
                 [&](O::DeferredPin& d) {
                   row.outcome = "deferred-pin";
                   row.detail = "min pinned generation " +
                                std::to_string(d.min_pinned_generation);
                 },
                 [&](O::BackingOff& b) {
                   row.outcome = "backing-off";
                   row.detail = std::to_string(b.consecutive_failures) +
                                " consecutive failure(s); retry in " +
                                std::to_string(b.retry_in_ms) + " ms";
                 },
                 [&](O::AlreadyRunning&) { row.outcome = "already-running"; },
                 [&](O::Failed& f) {
                   row.outcome = "failed";
                   row.detail = std::move(f.error);
                 },
             },
             outcome.value);
  return row;
}

MaintenanceStatus compute_maintenance_status(std::string store,
                                             const MaintenanceDebtState& debt,
                                             uint64_t threshold_bytes,
                                             WallTime now) {
  MaintenanceStatus s;
  s.store = std::move(store);
  const uint64_t delta = debt.delta_bytes;
  s.delta_bytes = delta;
  s.threshold_bytes = threshold_bytes;
  // Strictly above: a delta equal to the threshold has no debt. The comparison also guards the
  // unsigned subtraction on the next line.
  s.over_threshold = delta > threshold_bytes;
  s.debt_bytes = s.over_threshold ? delta - threshold_bytes : 0;
  s.consecutive_failures = debt.consecutive_failures;
  s.maintenance_latched =
      debt.consecutive_failures >= kMaintenanceLatchFailures;

  const bool at_ceiling =
      delta >= times(threshold_bytes, kMaintenanceCeilingFactor);
  // Repeated failures alone do not engage the brake, nor does a large delta alone; both must hold.
  s.brake_engaged = s.maintenance_latched && at_ceiling;
  // The ceiling is tested first because a delta that reaches it also passes the high-water test.
  // With a threshold of 100, a delta of 150 is normal, 200 is high water and 800 is the ceiling.
  if (at_ceiling) {
    s.urgency = MaintenanceUrgency::kCeiling;
  } else if (delta >= times(threshold_bytes, kMaintenanceHighWaterFactor)) {
    s.urgency = MaintenanceUrgency::kHighWater;
  } else {
    s.urgency = MaintenanceUrgency::kNormal;
  }
  // The raw code is range-checked before the cast, so an unknown value reads as kNever instead of
  // an enum value without a name.
  s.last_pass_outcome =
      debt.last_outcome <=
              static_cast<uint8_t>(MaintenancePassOutcome::kDeferredPin)
          ? static_cast<MaintenancePassOutcome>(debt.last_outcome)
          : MaintenancePassOutcome::kNever;

  // A clock before the epoch has no usable millisecond count to subtract, so the full deadline is
  // reported. Otherwise a deadline of 5000 at time 4200 leaves 800, and the comparison keeps a
  // past deadline from wrapping.
  if (now.seconds < 0) {
    s.backoff_remaining_ms = debt.backoff_until_ms;
  } else {
    const uint64_t now_ms = now.unix_ms();
    s.backoff_remaining_ms =
        debt.backoff_until_ms > now_ms ? debt.backoff_until_ms - now_ms : 0;
  }
  s.arena_reserved_bytes = 0;
  s.arena_needed_bytes = 0;
  return s;
}

}  // namespace tavrin::durable
