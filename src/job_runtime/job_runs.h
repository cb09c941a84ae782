// The end of a run and the host's calls during one: finishing (events,
// retries with backoff and the latch, intervals, reruns, the final marker),
// progress reports with their checkpoints, claims and yield checks.
//
// Thread safety: every function may be called from any thread; they
// serialise on the runtime's jobs lock and write markers with no lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "job_runtime/job_runtime_state.h"

namespace tavrin::job_runtime {

// Checkpoints of a host run are written at most this often unless forced.
inline constexpr uint64_t kCheckpointEveryMs = 2000;

// The retry delay after `failures` consecutive failures (at least 1):
// 2000 ms doubling per failure, capped at 300000 ms.
uint64_t retry_delay_ms(uint32_t failures);

// A count from JavaScript (a run token, a number of doors): truncated
// toward zero, NaN and negatives 0, 2^64 and above 2^64 - 1.
uint64_t count_from_f64(double n);
inline uint64_t run_token_from_f64(double token) {
  return count_from_f64(token);
}

// Adds `n` to the runtime's door count (wrapping at 2^64). A host job asked
// whether to yield answers true once the count moved since its installment
// began.
void note_doors(JobRuntimeState& state, uint64_t n);

// Ends the run `token` of `name`. Ignored (no change, no event) unless the
// job exists, runs, and its current token is `token`. Writes the final
// marker (done for marker-backed jobs, failed for every failure) or removes
// a job's marker files after a success when it is not marker-backed; moves
// the job to done or failed; unless the runtime is closing arms a retry, the
// next interval, and a requested rerun (now); records the events of the end
// in order, then wakes the scheduler and settle waiters.
void finish_run(JobRuntimeState& state, const std::string& name, uint64_t token,
                RunOutcome outcome);

// finish_run with a token given as a JavaScript number.
void host_finish(JobRuntimeState& state, const std::string& name, double token,
                 RunOutcome outcome);

// Records a host run's progress. Ignored only when the token is not the
// job's current one. Given values replace the job's (a cursor or total
// cannot be cleared). Writes a checkpoint of the run's marker when `force`
// or more than 1999 ms passed since the last one (the run's start counts).
void host_progress(JobRuntimeState& state, const std::string& name,
                   double token, const std::optional<std::string>& cursor,
                   std::optional<double> processed, std::optional<double> total,
                   bool force);

// The oldest queued host claim, or none.
std::optional<HostClaim> try_claim_host_job(JobRuntimeState& state);

// True when the host job should yield now: its installment elapsed or a
// door was noted since the installment began; a true answer starts a new
// installment. False for a name that is not registered.
bool host_yield_check(JobRuntimeState& state, const std::string& name);

}  // namespace tavrin::job_runtime
