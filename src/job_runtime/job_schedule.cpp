/*
 * Keeps the job table and its due times, and shuts the runtime down. Each function changes the
 * records under jobs_mu. schedule only stores a due time and wakes the scheduler, whose next pass
 * starts the run; request_rerun leaves a flag on a running job and otherwise goes through
 * schedule. abort raises closing first, then takes dispatch_mu to empty both queues and cancel
 * what has not started. Where locks nest, the order is dispatch_mu, then jobs_mu, then names_mu.
 */
#include "job_runtime/job_schedule.h"

#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/saturating.h"

namespace tavrin::job_runtime {

void register_job(JobRuntimeState& state, JobSpec spec,
                  std::shared_ptr<const NativeJobBody> body) {
  const uint64_t now = state.now();
  std::shared_ptr<const NativeJobBody> old_body;  // released after the lock
  {
    MutexLock jobs(&state.jobs_mu);
    auto it = state.jobs.find(spec.name);
    if (it != state.jobs.end()) {
      it->second.spec = std::move(spec);
      old_body = std::exchange(it->second.body, std::move(body));
      return;
    }
    // The name is copied out before the spec is moved, because spec.name can no longer be relied
    // on afterwards.
    std::string name = spec.name;
    Job job;
    job.spec = std::move(spec);
    job.body = std::move(body);
    job.started_at = now;
    job.installment_started_at = now;
    state.jobs.emplace(name, std::move(job));
    // Only a first registration gets here, so each name enters the list once. The scheduler pass
    // and busy_jobs walk this list for registration order, and they too take names_mu inside
    // jobs_mu.
    MutexLock names(&state.names_mu);
    state.names.push_back(std::move(name));
  }
}

bool is_registered(JobRuntimeState& state, const std::string& name) {
  MutexLock lock(&state.jobs_mu);
  return state.jobs.count(name) != 0;
}

Status schedule(JobRuntimeState& state, const std::string& name,
                uint64_t delay_ms) {
  {
    MutexLock lock(&state.jobs_mu);
    auto it = state.jobs.find(name);
    if (it == state.jobs.end())
      return Status::invalid_argument(
          "cannot schedule '" + name +
          "' — no body is registered for it. A scheduled job with no body "
          "would silently never run; register it first.");
    // Read under jobs_mu, after abort has set closing and before or after its final sweep: a call
    // that still sees false has stored its time before the sweep takes the lock, so the sweep
    // cancels it.
    if (state.closing.load())
      return Status::failed_precondition(
          "cannot schedule '" + name +
          "' — the job runtime has been aborted; the engine is closing");
    Job& job = it->second;
    if (job.state == JobState::kRunning) return Status::ok();
    uint64_t due = saturating_add(state.now(), delay_ms);
    if (job.state != JobState::kScheduled) {
      job.state = JobState::kScheduled;
      // A finished job can still hold an armed time, and the earlier of the two wins. With 5000
      // armed and now at 1000, a delay of 10000 keeps 5000, while a delay of 100 gives 1100.
      if (job.next_run_at && *job.next_run_at < due) due = *job.next_run_at;
    } else if (job.next_run_at && *job.next_run_at <= due) {
      return Status::ok();
    }
    job.next_run_at = due;
  }
  // The scheduler may be sleeping towards a later due time, so it has to recompute its wait.
  wake_scheduler(state);
  return Status::ok();
}

Status request_rerun(JobRuntimeState& state, const std::string& name) {
  {
    MutexLock lock(&state.jobs_mu);
    auto it = state.jobs.find(name);
    if (it == state.jobs.end())
      return Status::invalid_argument("cannot request a rerun of '" + name +
                                      "' — no body is registered for it");
    if (state.closing.load())
      return Status::failed_precondition(
          "cannot request a rerun of '" + name +
          "' — the job runtime has been aborted; the engine is closing");
    if (it->second.state == JobState::kRunning) {
      it->second.rerun_requested = true;
      return Status::ok();
    }
  }
  return schedule(state, name, 0);
}

void abort(JobRuntimeState& state) {
  state.closing.store(true);
  {
    // A pass in progress queues what it started before the queues are
    // emptied; later passes see `closing` and start nothing.
    MutexLock dispatch(&state.dispatch_mu);
    std::vector<QueuedRun> removed;
    {
      MutexLock lock(&state.queues_mu);
      for (QueuedRun& run : state.run_queue) removed.push_back(std::move(run));
      // Host claims are reduced to job and token so that one loop below cancels both kinds of run.
      for (HostClaim& claim : state.claim_queue)
        removed.push_back({std::move(claim.job), claim.run_token});
      state.run_queue.clear();
      state.claim_queue.clear();
    }
    for (const QueuedRun& run : removed) {
      JobStatusSnapshot snapshot;
      {
        MutexLock lock(&state.jobs_mu);
        auto it = state.jobs.find(run.job);
        if (it == state.jobs.end()) continue;
        Job& job = it->second;
        // The token ties the queue entry to the run that made it; a record that has moved on to
        // another run or state is left alone.
        if (job.run_token != run.run_token || job.state != JobState::kRunning)
          continue;
        const uint64_t now = state.now();
        job.state = JobState::kCancelled;
        job.next_run_at.reset();
        job.finished_at = now;
        job.marker.reset();
        snapshot = snapshot_of(run.job, job, now);
      }
      record_status_event(state, JobEventKind::kCancelled,
                          std::string(kCancelledDetail), snapshot);
      signal_settled(state);
    }
    MutexLock lock(&state.jobs_mu);
    // Done and failed jobs keep an armed retry or interval time here; a later pass clears it when
    // it comes due, because closing is set.
    for (auto& [name, job] : state.jobs) {
      if (job.state != JobState::kScheduled) continue;
      job.state = JobState::kCancelled;
      job.next_run_at.reset();
    }
  }
  wake_scheduler(state);
  notify_host(state);
  signal_settled(state);
  notify_host(state);
}

}  // namespace tavrin::job_runtime
