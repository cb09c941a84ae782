// MaintenanceDebt: the maintenance state of one id store, which its write
// path updates and its maintenance pass reads; and the narration of a delta
// log that keeps growing past the maintenance threshold.
//
// Thread safety: every field is an atomic, so status queries and the write
// brake read it without the store's lock. narrate_debt() runs under the
// store mutex (one writer of delta_bytes and narrated_multiple at a time).
// Lives in memory only: a reopened store starts from the initial state.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result_objects.h"

namespace tavrin::durable::shadow_store {

// Bytes of delta log above which a maintenance pass is owed (8 MiB).
inline constexpr uint64_t kMaintenanceThresholdBytes = 8388608;

struct MaintenanceDebt {
  // The store's maintenance threshold (bytes of delta log above which a pass
  // is owed). Set when the store is made, before anything reads the debt.
  uint64_t threshold_bytes = kMaintenanceThresholdBytes;
  // The delta log's write offset, its 4096-byte header page included.
  std::atomic<uint64_t> delta_bytes{0};
  // Wall-clock ms since the Unix epoch before which an unforced pass backs
  // off; 0 = no backoff.
  std::atomic<uint64_t> backoff_until_ms{0};
  // Largest debt multiple already narrated (a power of two); 0 = none.
  std::atomic<uint64_t> narrated_multiple{0};
  std::atomic<uint32_t> consecutive_failures{0};
  // Pin-deferred passes of the current episode.
  std::atomic<uint32_t> deferred_passes{0};
  std::atomic<bool> running{false};
  // A MaintenancePassOutcome code.
  std::atomic<uint8_t> last_outcome{
      static_cast<uint8_t>(MaintenancePassOutcome::kNever)};
};

// The largest power of two not above floor(delta_bytes / threshold), or 0
// when delta_bytes does not exceed the threshold.
uint64_t debt_multiple(uint64_t delta_bytes,
                       uint64_t threshold = kMaintenanceThresholdBytes);

// Records the delta log's write offset after an append and, when the debt
// has passed a new doubling of the threshold (1x, 2x, 4x ...), raises
// narrated_multiple and returns the line to write (without its line end).
// `label` names the store ("uuid_to_int", say).
std::optional<std::string> debt_narration(MaintenanceDebt& debt,
                                          uint64_t delta_offset,
                                          std::string_view label,
                                          std::string_view store_dir);

// debt_narration(), writing the line to standard error. Called by a store
// after each delta-log append of a put or remove, under its mutex.
void narrate_debt(MaintenanceDebt& debt, uint64_t delta_offset,
                  std::string_view label, std::string_view store_dir);

// At open: records the delta log's write offset; above the threshold sets
// narrated_multiple and returns the store's notice that maintenance is owed.
std::optional<std::string> debt_notice_at_open(MaintenanceDebt& debt,
                                               uint64_t delta_offset,
                                               std::string_view label,
                                               std::string_view store_dir);

// debt_notice_at_open(), writing the notice to standard error.
void notice_debt_at_open(MaintenanceDebt& debt, uint64_t delta_offset,
                         std::string_view label, std::string_view store_dir);

}  // namespace tavrin::durable::shadow_store
