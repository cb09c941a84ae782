/*
 * Tracks how far a delta log has outgrown its maintenance threshold and words the log lines about
 * it. Both message builders store the new offset first, then use debt_multiple() to decide whether
 * there is anything to say. narrated_multiple is the memory they share: opening a store seeds it,
 * and later appends speak up only when they pass it. Each builder has one wrapper that returns the
 * text and one that writes it.
 */
#include "durable/shadow_store/maintenance_debt.h"

#include <bit>

#include "common/log.h"

namespace tavrin::durable::shadow_store {

// With a threshold of 8388608, a delta of 50000000 divides to 5 and rounds down to 4. A delta
// equal to the threshold gives 0, and one byte more gives 1.
uint64_t debt_multiple(uint64_t delta_bytes, uint64_t threshold) {
  if (delta_bytes <= threshold) return 0;
  return std::bit_floor(delta_bytes / threshold);
}

namespace {

// The messages of debt_narration() and debt_notice_at_open(), without the
// log prefix.
std::optional<std::string> narration_message(MaintenanceDebt& debt,
                                             uint64_t delta_offset,
                                             std::string_view label,
                                             std::string_view store_dir) {
  // Stored before the early return, so the status and the write brake see the growth of appends
  // that log nothing. Relaxed order is enough because the store's mutex keeps writers apart.
  debt.delta_bytes.store(delta_offset, std::memory_order_relaxed);
  const uint64_t multiple = debt_multiple(delta_offset, debt.threshold_bytes);
  if (multiple == 0 ||
      multiple <= debt.narrated_multiple.load(std::memory_order_relaxed))
    return std::nullopt;
  // Raised before the line is built, so that further appends within the same doubling stay silent.
  // The line shows the plain quotient, so it can say 5x while 4 is stored here.
  debt.narrated_multiple.store(multiple, std::memory_order_relaxed);
  std::string line(label);
  line += " maintenance debt at " + std::to_string(delta_offset) + " bytes (" +
          std::to_string(delta_offset / debt.threshold_bytes) +
          "x threshold) — op path stays O(1); a budgeted maintain() pass is "
          "owed (store ";
  line += store_dir;
  line += ")";
  return line;
}

std::optional<std::string> open_notice_message(MaintenanceDebt& debt,
                                               uint64_t delta_offset,
                                               std::string_view label,
                                               std::string_view store_dir) {
  debt.delta_bytes.store(delta_offset, std::memory_order_relaxed);
  const uint64_t multiple = debt_multiple(delta_offset, debt.threshold_bytes);
  // Set without comparing, even to 0, so that the first append does not repeat the notice. A store
  // opened at 20971520 bytes stores 2 and is next narrated at 33554432 bytes, the 4x mark.
  debt.narrated_multiple.store(multiple, std::memory_order_relaxed);
  if (multiple == 0) return std::nullopt;
  std::string line(label);
  line += " opened with " + std::to_string(delta_offset) +
          " bytes of delta (threshold " +
          std::to_string(debt.threshold_bytes) +
          ") — off-path maintenance owed; schedule maintain() (store ";
  line += store_dir;
  line += ")";
  return line;
}

}  // namespace

std::optional<std::string> debt_narration(MaintenanceDebt& debt,
                                          uint64_t delta_offset,
                                          std::string_view label,
                                          std::string_view store_dir) {
  auto message = narration_message(debt, delta_offset, label, store_dir);
  if (!message) return std::nullopt;
  return log_text(*message);
}

void narrate_debt(MaintenanceDebt& debt, uint64_t delta_offset,
                  std::string_view label, std::string_view store_dir) {
  if (auto message = narration_message(debt, delta_offset, label, store_dir))
    log_line(*message);
}

std::optional<std::string> debt_notice_at_open(MaintenanceDebt& debt,
                                               uint64_t delta_offset,
                                               std::string_view label,
                                               std::string_view store_dir) {
  auto message = open_notice_message(debt, delta_offset, label, store_dir);
  if (!message) return std::nullopt;
  return log_text(*message);
}

void notice_debt_at_open(MaintenanceDebt& debt, uint64_t delta_offset,
                         std::string_view label, std::string_view store_dir) {
  if (auto message = open_notice_message(debt, delta_offset, label, store_dir))
    log_line(*message);
}

}  // namespace tavrin::durable::shadow_store
