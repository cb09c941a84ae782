/*
 * Turns jobs into snapshots and events, and wakes the threads that wait on the shared state.
 * Snapshots and events are copies, so they can be used after the jobs lock is released. Each
 * wake-up raises its counter under the signal's lock, so a waiter that compares the counter under
 * that lock cannot miss it.
 */
#include "job_runtime/job_runtime_state.h"

#include "common/saturating.h"

namespace tavrin::job_runtime {

namespace {

}  // namespace

JobStatusSnapshot snapshot_of(const std::string& name, const Job& job,
                              uint64_t now) {
  JobStatusSnapshot s;
  s.job = name;
  s.state = job.state;
  s.processed = job.processed;
  s.total = job.total;
  s.attempt = job.attempt;
  s.consecutive_failures = job.consecutive_failures;
  s.error = job.error;
  s.resumed = job.resumed;
  if (job.finished_at) {
    // The time stands still once a run has finished and grows while it runs; a job in neither case
    // keeps 0. Wall time can step back, so the subtraction stops at 0: started at 5000 and
    // finished at 4990 gives 0.
    s.elapsed_ms = saturating_sub(*job.finished_at, job.started_at);
  } else if (job.state == JobState::kRunning) {
    s.elapsed_ms = saturating_sub(now, job.started_at);
  }
  // An overdue job reports 0: due at 1500 and seen at 1700.
  if (job.next_run_at) s.next_run_in_ms = saturating_sub(*job.next_run_at, now);
  // Derived from the failure count at each snapshot, so resetting the count also clears it.
  s.latched = job.consecutive_failures >= kLatchFailures;
  s.native = job.body != nullptr;
  return s;
}

std::vector<JobStatusSnapshot> status(JobRuntimeState& state, uint64_t now) {
  std::vector<JobStatusSnapshot> out;
  // Both locks are held for the whole walk, jobs first as the lock order demands, so the name list
  // and the map cannot change during it.
  MutexLock jobs(&state.jobs_mu);
  MutexLock names(&state.names_mu);
  out.reserve(state.names.size());
  for (const std::string& name : state.names) {
    auto it = state.jobs.find(name);
    if (it != state.jobs.end()) out.push_back(snapshot_of(name, it->second, now));
  }
  return out;
}

void record_event(JobRuntimeState& state, const std::string& name,
                  JobEventKind kind, std::string detail, const Job* job,
                  bool notify) {
  JobEvent event;
  event.kind = kind;
  event.job = name;
  event.detail = std::move(detail);
  if (job != nullptr) {
    event.processed = job->processed;
    event.total = job->total;
    event.attempt = job->attempt;
    // Counts up to now even for a finished job, unlike a snapshot, whose time ends at the finish.
    event.elapsed_ms = saturating_sub(state.now(), job->started_at);
  }
  if (notify) {
    state.events.push(std::move(event));
  } else {
    state.events.push_quiet(std::move(event));
  }
}

void record_status_event(JobRuntimeState& state, JobEventKind kind,
                         std::string detail, const JobStatusSnapshot& snapshot) {
  // Works from the copy alone, so the caller needs no jobs lock, and the elapsed time is the
  // snapshot's, not measured again.
  JobEvent event;
  event.kind = kind;
  event.job = snapshot.job;
  event.detail = std::move(detail);
  event.processed = snapshot.processed;
  event.total = snapshot.total;
  event.elapsed_ms = snapshot.elapsed_ms;
  event.attempt = snapshot.attempt;
  state.events.push(std::move(event));
}

void wake_scheduler(JobRuntimeState& state) {
  {
    MutexLock lock(&state.scheduler_signal.mu);
    ++state.scheduler_signal.counter;
  }
  // Signalling after the unlock loses nothing: a waiter either sees the raised counter or is
  // already waiting.
  state.scheduler_signal.cv.signal_all();
}

void wake_workers(JobRuntimeState& state) {
  MutexLock lock(&state.worker_signal.mu);
  ++state.worker_signal.counter;
  // One call wakes one worker, so several queued runs need a call each to wake several.
  state.worker_signal.cv.signal();
}

void signal_settled(JobRuntimeState& state) {
  {
    MutexLock lock(&state.settle_signal.mu);
    ++state.settle_signal.counter;
  }
  state.settle_signal.cv.signal_all();
}

void notify_host(JobRuntimeState& state) { state.events.notify(); }

}  // namespace tavrin::job_runtime
