// The scheduler thread and the worker threads of a job runtime.
#include <algorithm>
#include <chrono>
#include <vector>

#include "common/mutex.h"
#include "job_runtime/job_runs.h"
#include "job_runtime/job_runtime.h"
#include "job_runtime/marker_files.h"

namespace tavrin::job_runtime {

namespace {

// A started or resumed event held back until jobs_mu is released. The snapshot is taken at the
// start of the run, so later changes to the job do not show in it.
struct StartedRun {
  JobEventKind kind;
  std::string detail;
  JobStatusSnapshot snapshot;
};

}  // namespace

// Starts every job due at `now` and returns how many milliseconds the caller may sleep. Records
// are changed under jobs_mu, while events, marker writes and queueing follow after its release.
// dispatch_mu is held to the end, so abort cannot empty the queues between a job turning running
// and its run being queued.
uint64_t scheduler_pass(JobRuntimeState& state) {
  const uint64_t now = state.now();
  uint64_t wait = kSchedulerMaxWaitMs;
  std::vector<StartedRun> started;
  std::vector<JobMarker> markers;
  std::vector<QueuedRun> runs;
  std::vector<HostClaim> claims;
  MutexLock dispatch(&state.dispatch_mu);
  {
    MutexLock jobs(&state.jobs_mu);
    std::vector<std::string> names;
    {
      MutexLock lock(&state.names_mu);
      names = state.names;
    }
    for (const std::string& name : names) {
      auto it = state.jobs.find(name);
      if (it == state.jobs.end()) continue;
      Job& job = it->second;
      if (!job.next_run_at || job.state == JobState::kRunning) continue;
      // The nearest future due time shortens the sleep: at 1000, a job due at 1400 limits it to
      // 400 ms.
      if (*job.next_run_at > now) {
        wait = std::min(wait, *job.next_run_at - now);
        continue;
      }
      // Once closing is set, a due job is disarmed instead of started, which also keeps later
      // passes from finding it due again.
      if (state.closing.load()) {
        job.next_run_at.reset();
        continue;
      }
      // Where the run starts: a marker-backed job reads its marker; any
      // unusable marker counts as none.
      std::optional<JobMarker> found;
      if (job.spec.marker_backed) {
        auto read = read_marker(state.fs, state.marker_dir, name);
        if (read) found = std::move(*read);
      }
      uint32_t attempt;
      // A marker-backed job counts attempts from its marker, so the count survives a restart;
      // other jobs count in the record. A marker at attempt 3 gives 4, no marker gives 1, and the
      // maximum stays put instead of wrapping to 0.
      if (job.spec.marker_backed) {
        attempt = found ? (found->attempt == UINT32_MAX ? UINT32_MAX
                                                        : found->attempt + 1)
                        : 1;
      } else {
        attempt = job.attempt == UINT32_MAX ? UINT32_MAX : job.attempt + 1;
      }
      // A marker of a completed run still raises the attempt number, but its progress is not
      // carried over.
      const bool resumes = found && found->state != MarkerState::kDone;
      // The clock is read again because reading the marker may have taken time. This one value
      // serves the start, checkpoint and installment times, so they agree.
      const uint64_t t = state.now();
      // The token identifies this run from here on; abort and the worker compare it with the
      // record before they act on a queue entry.
      const uint64_t token = state.next_run_token.fetch_add(1);

      job.state = JobState::kRunning;
      job.resumed = resumes;
      job.attempt = attempt;
      if (resumes) {
        job.processed = found->processed;
        job.total = found->total;
        job.cursor = found->cursor;
      } else {
        job.processed = 0;
        job.total.reset();
        job.cursor.reset();
      }
      job.started_at = t;
      job.finished_at.reset();
      job.next_run_at.reset();
      job.run_token = token;
      job.last_checkpoint_at = t;
      job.installment_started_at = t;
      job.doors_at_installment_start = state.door_count.load();

      // The record gets a marker for every job, but only marker-backed jobs have theirs written to
      // disk further down.
      JobMarker marker;
      marker.fmt = 1;
      marker.job = name;
      marker.started_at = marker_timestamp(t);
      marker.updated_at = marker.started_at;
      marker.attempt = attempt;
      marker.cursor = job.cursor;
      marker.processed = job.processed;
      marker.total = job.total;
      marker.state = MarkerState::kRunning;
      job.marker = marker;

      // No body means the host runs the job, so the claim carries the attempt and the position to
      // start from.
      if (job.body) {
        runs.push_back({name, token});
      } else {
        claims.push_back({name, token, attempt, job.cursor, job.processed,
                          job.total, resumes});
      }
      StartedRun run;
      run.kind = resumes ? JobEventKind::kResumed : JobEventKind::kStarted;
      run.detail = resumes ? resumed_detail(attempt, job.processed, job.total)
                           : started_detail(attempt);
      run.snapshot = snapshot_of(name, job, t);
      started.push_back(std::move(run));
      if (job.spec.marker_backed) markers.push_back(std::move(marker));
    }
  }
  for (const StartedRun& run : started)
    record_status_event(state, run.kind, run.detail, run.snapshot);
  for (const JobMarker& marker : markers)
    write_marker(state.fs, state.marker_dir, state.events, marker);
  // Queueing comes last: the start event is recorded and the first marker write attempted before a
  // worker or the host can take the run, so that write cannot land on top of a checkpoint made by
  // the run itself.
  if (!runs.empty() || !claims.empty()) {
    {
      MutexLock lock(&state.queues_mu);
      for (QueuedRun& run : runs) state.run_queue.push_back(std::move(run));
      for (HostClaim& claim : claims)
        state.claim_queue.push_back(std::move(claim));
    }
    // The loop above moved the elements out but left the vector's size unchanged, so this test
    // still tells whether there were claims.
    if (!claims.empty()) notify_host(state);
    wake_workers(state);
  }
  return std::max<uint64_t>(wait, 1);
}

void scheduler_loop(const std::shared_ptr<JobRuntimeState>& state_ref) {
  JobRuntimeState& state = *state_ref;
  uint64_t seen;
  {
    MutexLock lock(&state.scheduler_signal.mu);
    // The count is taken before the first pass. A wake during a pass, say from 7 to 8, makes the
    // comparison below fail, and the next pass follows without a sleep.
    seen = state.scheduler_signal.counter;
  }
  while (!state.stop.load()) {
    const uint64_t wait = scheduler_pass(state);
    MutexLock lock(&state.scheduler_signal.mu);
    // An early return only brings the next pass forward.
    if (state.scheduler_signal.counter == seen && !state.stop.load())
      state.scheduler_signal.cv.wait_for(std::chrono::milliseconds(wait));
    seen = state.scheduler_signal.counter;
  }
}

// Takes runs from the front of the queue, one at a time, until stop is set. The body executes with
// no lock held, so a long run does not block the scheduler or other workers.
void worker_loop(const std::shared_ptr<JobRuntimeState>& state_ref) {
  JobRuntimeState& state = *state_ref;
  while (!state.stop.load()) {
    std::optional<QueuedRun> run;
    {
      MutexLock lock(&state.queues_mu);
      if (!state.run_queue.empty()) {
        run = std::move(state.run_queue.front());
        state.run_queue.pop_front();
      }
    }
    if (!run) {
      // The queue is checked again under the signal's lock, so a run pushed since the first look
      // is not slept on. The timed wait limits how long a missed wake can matter.
      MutexLock signal(&state.worker_signal.mu);
      bool empty;
      {
        MutexLock lock(&state.queues_mu);
        empty = state.run_queue.empty();
      }
      if (empty && !state.stop.load())
        state.worker_signal.cv.wait_for(
            std::chrono::milliseconds(kWorkerPollMs));
      continue;
    }
    std::shared_ptr<const NativeJobBody> body;
    NativeJobContext context;
    {
      MutexLock lock(&state.jobs_mu);
      auto it = state.jobs.find(run->job);
      if (it == state.jobs.end()) continue;
      Job& job = it->second;
      if (job.run_token != run->run_token || job.state != JobState::kRunning)
        continue;
      // This copy keeps the body alive for the whole run, even if register_job swaps the record's
      // body meanwhile.
      body = job.body;
      if (body) {
        if (job.resumed && job.marker) context.resume_marker = job.marker;
        context.job = run->job;
        context.state = state_ref;
        context.run_token = run->run_token;
        context.attempt = job.attempt;
      }
    }
    // A null body here means the job was registered again as a host job after this run was queued;
    // the run then ends as failed instead of staying in the running state.
    RunOutcome outcome = body ? (*body)(context)
                              : RunOutcome::failed(std::string(kBodyReplacedText));
    context.state.reset();
    finish_run(state, run->job, run->run_token, std::move(outcome));
  }
}

}  // namespace tavrin::job_runtime
