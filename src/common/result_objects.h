// Result shapes that several classes return from maintenance, trim and batch
// methods. Plain data filled by the stores; src/boundary/result_objects_napi
// turns them into JavaScript objects with a fixed key order.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// Running totals of one batch method. Safe to add to from many threads; a
// read of the three is not one consistent snapshot.
struct BatchCounters {
  std::atomic<uint64_t> pages{0};    // served batch calls (an empty one too)
  std::atomic<uint64_t> rows{0};     // items carried by served calls
  std::atomic<uint64_t> refused{0};  // calls refused whole for bad input

  void served(uint64_t items) {
    pages.fetch_add(1, std::memory_order_relaxed);
    rows.fetch_add(items, std::memory_order_relaxed);
  }
  void refuse() { refused.fetch_add(1, std::memory_order_relaxed); }
};

// One file that a trim method looked at.
struct ArenaTrimReport {
  std::string arena;                   // label of the owning store or log
  std::string path;                    // the file's path
  std::optional<std::string> refusal;  // set when the trim was refused
  uint64_t before_bytes = 0;
  uint64_t after_bytes = 0;

  static ArenaTrimReport trimmed(std::string arena, std::string path,
                                 uint64_t before, uint64_t after) {
    return {std::move(arena), std::move(path), std::nullopt, before, after};
  }
  // A refused row carries the current size as both sizes.
  static ArenaTrimReport refused(std::string arena, std::string path,
                                 std::string reason, uint64_t current) {
    return {std::move(arena), std::move(path), std::move(reason), current,
            current};
  }
};

// One store visited by a maintenance pass.
struct MaintenanceReport {
  std::string store;    // "uuid_to_int", "int_to_uuid", "verb-endpoints", ...
  std::string outcome;  // slug: "compacted", "below-threshold", ...
  std::string detail;
  uint64_t before_bytes = 0;
  uint64_t after_bytes = 0;
  uint64_t tail_replayed = 0;
  uint64_t duration_ms = 0;
};

// On-wire codes; never renumber.
enum class MaintenanceUrgency : uint8_t {
  kNormal = 0,
  kHighWater = 1,
  kCeiling = 2
};
enum class MaintenancePassOutcome : uint8_t {
  kNever = 0,
  kCompleted = 1,
  kFailed = 2,
  kDeferredPin = 3,
};

const char* maintenance_urgency_name(MaintenanceUrgency urgency);
const char* maintenance_pass_outcome_name(MaintenancePassOutcome outcome);

// One store's maintenance state.
struct MaintenanceStatus {
  std::string store;
  uint64_t delta_bytes = 0;
  uint64_t debt_bytes = 0;
  uint64_t threshold_bytes = 0;
  uint64_t backoff_remaining_ms = 0;
  uint64_t arena_reserved_bytes = 0;  // filled by the owning class
  uint64_t arena_needed_bytes = 0;    // filled by the owning class
  uint32_t consecutive_failures = 0;
  bool over_threshold = false;
  bool maintenance_latched = false;
  bool brake_engaged = false;
  MaintenanceUrgency urgency = MaintenanceUrgency::kNormal;
  MaintenancePassOutcome last_pass_outcome = MaintenancePassOutcome::kNever;
};

// The answer of one batch lookup of UUIDs.
struct MapperGetIntBatchResult {
  std::vector<uint8_t> ints;   // one u64 LE per UUID, 0 when none
  std::vector<uint8_t> found;  // one byte per UUID: 1 when an int is returned
  uint32_t resolved = 0;
  uint32_t minted = 0;
  uint32_t absent = 0;
};

}  // namespace tavrin
