// Putting jobs into a runtime and onto its schedule, and taking the whole
// runtime off it (abort).
//
// Thread safety: every function may be called from any thread; they
// serialise with the scheduler, the workers and the host calls on the jobs
// lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/status.h"
#include "job_runtime/job_runtime_state.h"

namespace tavrin::job_runtime {

// Registers `spec` with `body` (null: a host job). A name registered before
// keeps its record (state, schedule, progress, counters) and only gets the
// new spec and body; a run already executing keeps the body it started with.
// Accepted in every stage of the runtime; never fails.
void register_job(JobRuntimeState& state, JobSpec spec,
                  std::shared_ptr<const NativeJobBody> body);

bool is_registered(JobRuntimeState& state, const std::string& name);

// Makes the job due in `delay_ms`: the earliest pending time wins. A running
// job is left alone (see request_rerun). Errors (invalid argument, nothing
// changed): "cannot schedule '<name>' — no body is registered for it. ..."
// for an unknown name, "cannot schedule '<name>' — the job runtime has been
// aborted; the engine is closing" once closing.
Status schedule(JobRuntimeState& state, const std::string& name,
                uint64_t delay_ms);

// Runs the job again: once its current run ended if it runs, else now.
// Errors as schedule's, worded "cannot request a rerun of '<name>' ...".
Status request_rerun(JobRuntimeState& state, const std::string& name);

// Sets closing for good; cancels the queued runs (one cancelled event each)
// and the scheduled jobs (no event). Runs already taken by a worker or
// claimed by the host end normally and arm nothing. Never fails.
void abort(JobRuntimeState& state);

}  // namespace tavrin::job_runtime
