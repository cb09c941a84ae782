// What the host reads about jobs: the state of each job, the kinds of event
// the runtime reports, and the detail text of every event. The numeric values
// are what the binding hands out; never renumber them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::job_runtime {

enum class JobState : uint8_t {
  kIdle = 0,       // registered, never scheduled
  kScheduled = 1,  // scheduled and not yet started
  kRunning = 2,    // a run has started and not ended
  kDone = 3,       // the last run succeeded
  kFailed = 4,     // the last run failed
  kCancelled = 5,  // cancelled by abort
};

enum class JobEventKind : uint8_t {
  kStarted = 0,
  kResumed = 1,
  kComplete = 2,
  kFailed = 3,
  kRetryArmed = 4,
  kIntervalArmed = 5,
  kCancelled = 6,
  kRerunArmed = 7,
  kMarkerWriteFailed = 8,
  kMarkerDiscarded = 9,
};

// "idle", "scheduled", "running", "done", "failed", "cancelled".
std::string_view job_state_text(JobState state);
// "started", "resumed", "complete", "failed", "retry-armed",
// "interval-armed", "cancelled", "rerun-armed", "marker-write-failed",
// "marker-discarded".
std::string_view job_event_kind_text(JobEventKind kind);
// True for the kinds the host treats as faults: failed, marker-write-failed.
bool is_fault(JobEventKind kind);

// A progress count as the texts show it: the shortest digits that read back
// to the same double, positional, without a fraction when whole (500, 2.5,
// 0.0000001); "NaN", "inf" and "-inf" for the non-finite values.
std::string units_text(double units);

// Elapsed milliseconds as seconds with exactly one decimal, to the nearest
// tenth (1234 gives "1.2"; a tie such as 1250 rounds up to "1.3").
std::string seconds_text(uint64_t elapsed_ms);

// The detail texts, one per event kind (and two for resumed: the scheduler's
// and the one for a marker found on disk by the resume pass).
std::string started_detail(uint32_t attempt);
std::string resumed_detail(uint32_t attempt, double processed,
                           std::optional<double> total);
// `failed_with`: set when the marker's run failed; its inner value is the
// recorded failure text, if any ("no reason recorded" otherwise).
std::string resume_found_detail(
    uint32_t attempt, std::string_view updated_at, double processed,
    std::optional<double> total, const std::optional<std::string>& cursor,
    const std::optional<std::optional<std::string>>& failed_with);
std::string complete_detail(uint64_t elapsed_ms, double processed,
                            std::optional<double> total, uint32_t attempt);
std::string failed_detail(uint64_t elapsed_ms, double processed,
                          std::string_view error);
std::string retry_armed_detail(uint64_t delay_ms, uint32_t failures);
std::string interval_armed_detail(uint64_t interval_ms);
std::string marker_write_failed_detail(std::string_view error);
std::string marker_discarded_detail(std::string_view reason);

inline constexpr std::string_view kCancelledDetail =
    "cancelled before the host could run it — its progress marker stands "
    "exactly where its last checkpoint left it, so the next open resumes";
inline constexpr std::string_view kRerunArmedDetail =
    "a rerun was requested while this run was in flight — running again now, "
    "because the input moved under the run that just finished";

// Consecutive failures from which a job counts as latched.
inline constexpr uint32_t kLatchFailures = 3;

}  // namespace tavrin::job_runtime
