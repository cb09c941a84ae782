// The state a job runtime shares between its handle, its scheduler thread
// and its workers: the jobs, their registration order, the run and claim
// queues, the events, the wake-up signals and the runtime-wide counters.
//
// Lock order: jobs before names; jobs before events; worker signal before
// queues. Native bodies, marker writes and the notifier run with no lock
// held, except that the scheduler reads the marker of a starting
// marker-backed job under the jobs lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "durable/file_system.h"
#include "job_runtime/job_event_queue.h"
#include "job_runtime/job_marker.h"
#include "job_runtime/job_vocabulary.h"
#include "job_runtime/native_job.h"

namespace tavrin::job_runtime {

// One registered job (fields guarded by the jobs lock).
struct Job {
  JobSpec spec;
  JobState state = JobState::kIdle;
  std::optional<uint64_t> next_run_at;
  std::optional<uint64_t> finished_at;
  uint64_t started_at = 0;
  double processed = 0;
  std::optional<double> total;
  std::optional<std::string> cursor;
  std::optional<std::string> error;
  std::optional<JobMarker> marker;  // of the running run
  std::shared_ptr<const NativeJobBody> body;  // null for host jobs
  uint64_t run_token = 0;
  uint64_t last_checkpoint_at = 0;
  uint64_t installment_started_at = 0;
  uint64_t doors_at_installment_start = 0;
  uint32_t attempt = 0;
  uint32_t consecutive_failures = 0;
  bool resumed = false;
  bool rerun_requested = false;
};

// A host run waiting for the host to claim it.
struct HostClaim {
  std::string job;
  uint64_t run_token = 0;
  uint32_t attempt = 0;
  std::optional<std::string> resume_cursor;
  double resume_processed = 0;
  std::optional<double> resume_total;
  bool resumed = false;
};

// A native run waiting for a worker.
struct QueuedRun {
  std::string job;
  uint64_t run_token = 0;
};

// The reportable view of one job, taken under the jobs lock.
struct JobStatusSnapshot {
  std::string job;
  JobState state = JobState::kIdle;
  double processed = 0;
  std::optional<double> total;
  uint32_t attempt = 0;
  uint32_t consecutive_failures = 0;
  std::optional<std::string> error;
  bool resumed = false;
  uint64_t elapsed_ms = 0;
  std::optional<uint64_t> next_run_in_ms;
  bool latched = false;
  bool native = false;
};

// A lock, a counter and a condition variable: a wake-up that is never lost
// between two looks at the counter.
struct JobSignal {
  Mutex mu;
  uint64_t counter TAVRIN_GUARDED_BY(mu) = 0;
  CondVar cv{&mu};
};

struct JobRuntimeState {
  JobRuntimeState(std::string marker_directory,
                  durable::FileSystem& file_system,
                  std::shared_ptr<const Clock> job_clock)
      : marker_dir(std::move(marker_directory)),
        fs(file_system),
        clock(std::move(job_clock)),
        events(clock) {}
  JobRuntimeState(const JobRuntimeState&) = delete;
  JobRuntimeState& operator=(const JobRuntimeState&) = delete;

  uint64_t now() const { return clock->wall_ms(); }

  const std::string marker_dir;  // <root>/_qel_open/jobs
  durable::FileSystem& fs;
  const std::shared_ptr<const Clock> clock;

  // Taken in this order where more than one is held.
  // Held by a scheduler pass from starting runs until their runs and claims
  // are queued, and by abort while it cancels the queues, so that a run
  // started during an abort is always in the queues abort empties.
  Mutex dispatch_mu TAVRIN_ACQUIRED_BEFORE(jobs_mu, queues_mu);
  Mutex jobs_mu TAVRIN_ACQUIRED_BEFORE(names_mu);
  std::unordered_map<std::string, Job> jobs TAVRIN_GUARDED_BY(jobs_mu);
  Mutex names_mu;
  // Registration order.
  std::vector<std::string> names TAVRIN_GUARDED_BY(names_mu);
  Mutex queues_mu TAVRIN_ACQUIRED_AFTER(worker_signal.mu);
  std::deque<QueuedRun> run_queue TAVRIN_GUARDED_BY(queues_mu);
  std::deque<HostClaim> claim_queue TAVRIN_GUARDED_BY(queues_mu);
  JobEventQueue events;
  JobSignal scheduler_signal;
  JobSignal worker_signal;
  JobSignal settle_signal;
  std::atomic<uint64_t> door_count{0};
  std::atomic<uint64_t> next_run_token{1};
  std::atomic<bool> closing{false};  // set once by abort, shutdown or stop
  std::atomic<bool> stop{false};     // set once by shutdown or stop
};

// The snapshot of `job` (named `name`) at `now`. REQUIRES: the jobs lock.
JobStatusSnapshot snapshot_of(const std::string& name, const Job& job,
                              uint64_t now);

// Every registered job's snapshot at `now`, in registration order.
std::vector<JobStatusSnapshot> status(JobRuntimeState& state, uint64_t now);

// Pushes an event; with `job` (REQUIRES: the jobs lock) its processed, total
// and attempt and the time since its start; without one, zeros. `notify`
// false leaves the notifier call to the caller (after its locks are gone).
void record_event(JobRuntimeState& state, const std::string& name,
                  JobEventKind kind, std::string detail, const Job* job,
                  bool notify = true);
// Pushes an event carrying a snapshot's progress.
void record_status_event(JobRuntimeState& state, JobEventKind kind,
                         std::string detail, const JobStatusSnapshot& snapshot);

// Wake-ups. wake_scheduler and signal_settled wake every waiter,
// wake_workers one idle worker.
void wake_scheduler(JobRuntimeState& state);
void wake_workers(JobRuntimeState& state);
void signal_settled(JobRuntimeState& state);
void notify_host(JobRuntimeState& state);

}  // namespace tavrin::job_runtime
