/*
 * Turns states, event kinds and run figures into the text the host reads. The functions hold no
 * state and depend only on their arguments. The detail builders share units_text for progress
 * counts and seconds_text for durations, so a number looks the same in each message. Whether a
 * figure or clause appears depends on optionals being set, not on their value.
 */
#include "job_runtime/job_vocabulary.h"

#include <cmath>

#include "codecs/json_number.h"

namespace tavrin::job_runtime {

// The switch has no default, so a compiler that checks enum switches can point out a state added
// without a text.
std::string_view job_state_text(JobState state) {
  switch (state) {
    case JobState::kIdle: return "idle";
    case JobState::kScheduled: return "scheduled";
    case JobState::kRunning: return "running";
    case JobState::kDone: return "done";
    case JobState::kFailed: return "failed";
    case JobState::kCancelled: return "cancelled";
  }
  // Reached only by a value outside the enumeration, such as one cast from a stray number.
  return "idle";
}

std::string_view job_event_kind_text(JobEventKind kind) {
  switch (kind) {
    case JobEventKind::kStarted: return "started";
    case JobEventKind::kResumed: return "resumed";
    case JobEventKind::kComplete: return "complete";
    case JobEventKind::kFailed: return "failed";
    case JobEventKind::kRetryArmed: return "retry-armed";
    case JobEventKind::kIntervalArmed: return "interval-armed";
    case JobEventKind::kCancelled: return "cancelled";
    case JobEventKind::kRerunArmed: return "rerun-armed";
    case JobEventKind::kMarkerWriteFailed: return "marker-write-failed";
    case JobEventKind::kMarkerDiscarded: return "marker-discarded";
  }
  return "started";
}

// A discarded marker is not a fault: the job still runs, only from the beginning.
bool is_fault(JobEventKind kind) {
  return kind == JobEventKind::kFailed ||
         kind == JobEventKind::kMarkerWriteFailed;
}

std::string units_text(double units) {
  // Non-finite values are dealt with first, so plain_decimal receives finite numbers only. NaN
  // compares false with everything and needs its own test.
  if (std::isnan(units)) return "NaN";
  if (std::isinf(units)) return units > 0 ? "inf" : "-inf";
  return codecs::plain_decimal(units);
}

std::string seconds_text(uint64_t elapsed_ms) {
  // Rounds in whole tenths without floating point: 1249 gives 12 and "1.2", 1250 gives 13 and
  // "1.3", 59960 gives 600 and "60.0". Testing the remainder avoids adding 50 to the input, which
  // could overflow near the top of the range.
  const uint64_t tenths = elapsed_ms / 100 + (elapsed_ms % 100 >= 50 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

namespace {

// "{processed}" or "{processed}/{total}".
std::string units_of(double processed, std::optional<double> total) {
  std::string out = units_text(processed);
  // An unknown total is left out, but a total of 0 is shown: 250 of 1000 reads "250/1000", and 0
  // of 0 reads "0/0".
  if (total) out += "/" + units_text(*total);
  return out;
}

}  // namespace

std::string started_detail(uint32_t attempt) {
  return "started behind the doors (attempt " + std::to_string(attempt) +
         ") — reads and writes are served throughout";
}

// The scheduler passes the number of the run now starting, whereas resume_found_detail names the
// attempt that left the marker; the two normally differ by one.
std::string resumed_detail(uint32_t attempt, double processed,
                           std::optional<double> total) {
  return "RESUMED behind the doors (attempt " + std::to_string(attempt) +
         ") at " + units_of(processed, total) +
         " unit(s) — reads and writes are served throughout";
}

std::string resume_found_detail(
    uint32_t attempt, std::string_view updated_at, double processed,
    std::optional<double> total, const std::optional<std::string>& cursor,
    const std::optional<std::optional<std::string>>& failed_with) {
  std::string out = "a durable progress marker from attempt " +
                    std::to_string(attempt) + " (" + std::string(updated_at) +
                    ") covers " + units_of(processed, total) + " unit(s)";
  if (cursor) out += " at cursor " + *cursor;
  // The outer optional says whether the run failed, the inner whether a reason was kept. Outer
  // empty adds nothing; outer set with inner empty adds "no reason recorded".
  if (failed_with)
    out += " after failing with: " + failed_with->value_or("no reason recorded");
  return out + " — the applied prefix is not redone";
}

// For 1250 ms, 500 of 500 units and attempt 2, the text begins "COMPLETE in 1.3s — 500/500 unit(s)
// over 2 attempt(s)".
std::string complete_detail(uint64_t elapsed_ms, double processed,
                            std::optional<double> total, uint32_t attempt) {
  return "COMPLETE in " + seconds_text(elapsed_ms) + "s — " +
         units_of(processed, total) + " unit(s) over " +
         std::to_string(attempt) + " attempt(s); the doors were never held";
}

// A full stop is added right after the error, so an error text reads best without one of its own.
std::string failed_detail(uint64_t elapsed_ms, double processed,
                          std::string_view error) {
  return "FAILED after " + seconds_text(elapsed_ms) + "s at " +
         units_text(processed) + " unit(s): " + std::string(error) +
         ". Its progress marker STANDS, so the next open resumes from where it "
         "stopped rather than redoing the work";
}

// The suffix appears from kLatchFailures on: 2 failures give none, 3 do. The parentheses are
// needed because + binds tighter than the conditional.
std::string retry_armed_detail(uint64_t delay_ms, uint32_t failures) {
  return "retry armed in " + std::to_string(delay_ms) + " ms after " +
         std::to_string(failures) + " consecutive failure(s)" +
         (failures >= kLatchFailures ? " — LATCHED" : "");
}

std::string interval_armed_detail(uint64_t interval_ms) {
  return "next tick in " + std::to_string(interval_ms) + " ms";
}

std::string marker_write_failed_detail(std::string_view error) {
  return "progress could not be checkpointed (" + std::string(error) +
         ") — the job CONTINUES; an interruption would cost the work since "
         "the last marker that DID land";
}

// The reason opens the sentence, so it has to read as the start of one.
std::string marker_discarded_detail(std::string_view reason) {
  return std::string(reason) +
         " — DISCARDED; the job starts from the beginning instead of resuming";
}

}  // namespace tavrin::job_runtime
