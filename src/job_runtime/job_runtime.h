// The job runtime of one storage root: a scheduler thread that starts every
// job whose time has come, and one to four workers that run native bodies.
// Jobs, scheduling and the end of runs are in job_schedule.h and job_runs.h;
// this file owns the threads.
//
// Lifetime: JobRuntime is held through shared_ptr. Releasing the last
// reference runs the stop sequence (closing and stop set, threads woken and
// joined); a native body running then finishes first. When the last
// reference is released on one of the runtime's own threads, that thread is
// detached instead of joined, and ends once its current work is done.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "durable/file_system.h"
#include "job_runtime/job_runtime_state.h"

namespace tavrin::job_runtime {

// Most workers a runtime starts.
inline constexpr uint32_t kMaxWorkers = 4;
// Longest sleep of the scheduler, and of an idle worker, in ms.
inline constexpr uint64_t kSchedulerMaxWaitMs = 1000;
inline constexpr uint64_t kWorkerPollMs = 50;

// The workers a runtime starts: `requested`, else `processors` (0 when the
// processor count is unknown, counted as 1); clamped to 1..kMaxWorkers.
uint32_t resolve_worker_count(std::optional<uint32_t> requested,
                              unsigned processors);

// The processors available to this process, 0 when unknown.
unsigned available_processors();

struct JobRuntimeOptions {
  std::optional<uint32_t> workers;
  // The marker files' file system; the real one when null. Must outlive the
  // runtime's threads.
  durable::FileSystem* fs = nullptr;
  // The runtime's clock; the system clock when null.
  std::shared_ptr<const Clock> clock;
};

class JobRuntime {
 public:
  // Starts the workers ("tavrin-job-0" ...) and the scheduler
  // ("tavrin-job-sched", cut to the 15 bytes Linux keeps). Nothing is read or
  // created on disk. A thread that cannot be started ends the process.
  static std::shared_ptr<JobRuntime> start(const std::string& root,
                                           JobRuntimeOptions options = {});

  ~JobRuntime();
  JobRuntime(const JobRuntime&) = delete;
  JobRuntime& operator=(const JobRuntime&) = delete;

  const std::shared_ptr<JobRuntimeState>& state() const { return state_; }
  size_t worker_count() const;

  // The stop sequence without the release: sets closing and stop, wakes the
  // threads and the host, joins the scheduler, then the workers in spawn
  // order. A second call finds nothing left to join. Thread-safe.
  void stop();

  // What the host's shutdown does: abort() (queued runs and scheduled jobs
  // cancelled), then stop(). Blocks until the threads ended; a second call
  // returns at once. Thread-safe.
  void shutdown();

 private:
  explicit JobRuntime(std::shared_ptr<JobRuntimeState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<JobRuntimeState> state_;
  mutable Mutex workers_mu_;
  // In spawn order.
  std::vector<pthread_t> workers_ TAVRIN_GUARDED_BY(workers_mu_);
  Mutex scheduler_mu_;
  std::optional<pthread_t> scheduler_ TAVRIN_GUARDED_BY(scheduler_mu_);
};

// One pass of the scheduler: starts every due job in registration order
// (markers read, start events recorded, start markers written, runs and
// claims queued). Returns how long the scheduler may sleep: 1 ms up to
// kSchedulerMaxWaitMs, never past the earliest pending due time.
uint64_t scheduler_pass(JobRuntimeState& state);

// The thread loops; each returns once stop is set.
void scheduler_loop(const std::shared_ptr<JobRuntimeState>& state);
void worker_loop(const std::shared_ptr<JobRuntimeState>& state);

// The text a native run fails with when its job became a host job while the
// run was queued.
inline constexpr std::string_view kBodyReplacedText =
    "the job's body was re-registered as a host body while this native run "
    "was queued, so the queued run cannot execute";

}  // namespace tavrin::job_runtime
