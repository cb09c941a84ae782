/*
 * Ends runs, records their progress and hands queued work to the host. finish_run() takes the jobs
 * lock twice and changes the marker files in between, so disk access does not hold up other users
 * of the lock. Finishes and progress reports carry a run token, and those whose token is not the
 * job's current one change nothing. When a run has ended, the host is notified, the scheduler
 * woken and the end signalled, all after the lock is released.
 */
#include "job_runtime/job_runs.h"

#include <cmath>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/saturating.h"
#include "job_runtime/marker_files.h"

namespace tavrin::job_runtime {

namespace {

constexpr uint64_t kFirstRetryMs = 2000;
constexpr uint64_t kMaxRetryMs = 300000;

}  // namespace

// Doubles the delay with each failure in a row up to the cap: 1 failure gives 2000 ms, 4 give
// 16000, 8 give 256000, and 9 would give 512000 but are held at 300000. Limiting the doublings to
// 20 keeps the shift within 64 bits for large counts.
uint64_t retry_delay_ms(uint32_t failures) {
  const uint32_t doublings = failures == 0 ? 0 : std::min(failures - 1, 20u);
  return std::min(kFirstRetryMs << doublings, kMaxRetryMs);
}

uint64_t count_from_f64(double n) { return saturating_u64_from_double(n); }

void note_doors(JobRuntimeState& state, uint64_t n) {
  if (n != 0) state.door_count.fetch_add(n);
}

void finish_run(JobRuntimeState& state, const std::string& name, uint64_t token,
                RunOutcome outcome) {
  // One reading serves the marker, the finish time and the next due time, so they agree however
  // long the file write takes.
  const uint64_t now = state.now();
  std::optional<JobMarker> to_write;
  bool remove_files = false;
  {
    MutexLock lock(&state.jobs_mu);
    auto it = state.jobs.find(name);
    if (it == state.jobs.end()) return;
    Job& job = it->second;
    // Drops a late finish of an earlier run and a second finish of the same run.
    if (job.run_token != token || job.state != JobState::kRunning) return;
    if (job.marker) {
      JobMarker& m = *job.marker;
      m.updated_at = marker_timestamp(now);
      m.cursor = job.cursor;
      m.processed = job.processed;
      m.total = job.total;
      if (outcome.ok()) {
        m.state = MarkerState::kDone;
        m.last_error.reset();
        // A finished job that is not marker-backed has its files removed, leaving nothing to
        // resume. A failed run keeps its marker either way.
        if (job.spec.marker_backed) {
          to_write = m;
        } else {
          remove_files = true;
        }
      } else {
        m.state = MarkerState::kFailed;
        m.last_error = outcome.failure;
        to_write = m;
      }
    }
  }
  // The job still counts as running here, so its new state becomes visible after the files have
  // changed.
  if (to_write) write_marker(state.fs, state.marker_dir, state.events, *to_write);
  if (remove_files) remove_marker_files(state.fs, state.marker_dir, name);

  std::vector<std::pair<JobEventKind, std::string>> events;
  {
    MutexLock lock(&state.jobs_mu);
    auto it = state.jobs.find(name);
    if (it == state.jobs.end()) return;
    Job& job = it->second;
    // The lock was released for the file work, so the job may have gone or been ended by another
    // call meanwhile; everything is looked up and checked again.
    if (job.run_token != token || job.state != JobState::kRunning) return;
    job.finished_at = now;
    const uint64_t elapsed = saturating_sub(now, job.started_at);
    const bool closing = state.closing.load();
    if (!outcome.ok()) {
      job.state = JobState::kFailed;
      job.error = outcome.failure;
      // Stops at the maximum, since wrapping to 0 would bring back the shortest retry delay.
      if (job.consecutive_failures < UINT32_MAX) ++job.consecutive_failures;
      events.emplace_back(JobEventKind::kFailed,
                          failed_detail(elapsed, job.processed, *outcome.failure));
      if (!closing) {
        const uint64_t delay = retry_delay_ms(job.consecutive_failures);
        job.next_run_at = now + delay;
        events.emplace_back(JobEventKind::kRetryArmed,
                            retry_armed_detail(delay, job.consecutive_failures));
      }
    } else {
      job.state = JobState::kDone;
      job.error.reset();
      job.consecutive_failures = 0;
      events.emplace_back(
          JobEventKind::kComplete,
          complete_detail(elapsed, job.processed, job.total, job.attempt));
      if (!closing && job.spec.interval_ms) {
        job.next_run_at = saturating_add(now, *job.spec.interval_ms);
        events.emplace_back(JobEventKind::kIntervalArmed,
                            interval_armed_detail(*job.spec.interval_ms));
      }
    }
    // Must follow the retry and interval steps. A closing runtime drops any due time the job still
    // had; otherwise a requested rerun replaces the one just set: a first failure at 10000 arms
    // 12000, and the rerun moves it to 10000. Both arming events are recorded.
    if (closing) {
      job.rerun_requested = false;
      job.next_run_at.reset();
    } else if (job.rerun_requested) {
      job.rerun_requested = false;
      job.next_run_at = now;
      events.emplace_back(JobEventKind::kRerunArmed,
                          std::string(kRerunArmedDetail));
    }
    // host_progress() checks the token but not the state, so a late report can still update the
    // job's counters; without a marker it writes no file over the final one.
    job.marker.reset();
    // Recorded under the jobs lock so that the events of one end stay
    // adjacent; the notifier is called once the lock is gone.
    for (auto& [kind, detail] : events)
      record_event(state, name, kind, std::move(detail), &job, /*notify=*/false);
  }
  notify_host(state);
  wake_scheduler(state);
  signal_settled(state);
}

void host_finish(JobRuntimeState& state, const std::string& name, double token,
                 RunOutcome outcome) {
  finish_run(state, name, run_token_from_f64(token), std::move(outcome));
}

void host_progress(JobRuntimeState& state, const std::string& name,
                   double token, const std::optional<std::string>& cursor,
                   std::optional<double> processed, std::optional<double> total,
                   bool force) {
  const uint64_t run_token = run_token_from_f64(token);
  const uint64_t now = state.now();
  std::optional<JobMarker> to_write;
  {
    MutexLock lock(&state.jobs_mu);
    auto it = state.jobs.find(name);
    if (it == state.jobs.end()) return;
    Job& job = it->second;
    if (job.run_token != run_token) return;
    // An absent argument keeps the earlier value, so a report can move the cursor alone.
    if (cursor) job.cursor = cursor;
    if (processed) job.processed = *processed;
    if (total) job.total = total;
    // Limits marker writes to one per kCheckpointEveryMs unless forced. Values from reports in
    // between stay in the job and go out with the next checkpoint or the end of the run.
    if (force || saturating_sub(now, job.last_checkpoint_at) >= kCheckpointEveryMs) {
      job.last_checkpoint_at = now;
      if (job.marker) {
        job.marker->updated_at = marker_timestamp(now);
        job.marker->cursor = job.cursor;
        job.marker->processed = job.processed;
        job.marker->total = job.total;
        to_write = *job.marker;
      }
    }
  }
  if (to_write) write_marker(state.fs, state.marker_dir, state.events, *to_write);
}

std::optional<HostClaim> try_claim_host_job(JobRuntimeState& state) {
  MutexLock lock(&state.queues_mu);
  // Does not wait: an empty queue gives nullopt at once. A claim is moved out under the lock, so
  // two callers cannot get the same one.
  if (state.claim_queue.empty()) return std::nullopt;
  HostClaim claim = std::move(state.claim_queue.front());
  state.claim_queue.pop_front();
  return claim;
}

bool host_yield_check(JobRuntimeState& state, const std::string& name) {
  const uint64_t now = state.now();
  MutexLock lock(&state.jobs_mu);
  auto it = state.jobs.find(name);
  if (it == state.jobs.end()) return false;
  Job& job = it->second;
  const uint64_t elapsed = saturating_sub(now, job.installment_started_at);
  // A job keeps going while no door was counted since its installment began and its time is not
  // used up. With installment_ms 50 and a start at 1000, the check says false at 1049 and true at
  // 1050.
  if (state.door_count.load() == job.doors_at_installment_start &&
      elapsed < job.spec.installment_ms)
    return false;
  // Answering true also starts the next installment, so the call is not a mere query: asking twice
  // can give true and then false.
  job.installment_started_at = now;
  job.doors_at_installment_start = state.door_count.load();
  return true;
}

}  // namespace tavrin::job_runtime
