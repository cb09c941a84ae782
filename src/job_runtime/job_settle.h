// Waiting for a runtime to go quiet: the jobs that still have work in hand,
// and a bounded wait until there are none.
//
// Thread safety: both functions may be called from any thread; settle()
// blocks, so the binding runs it on the host's worker pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job_runtime/job_runtime_state.h"

namespace tavrin::job_runtime {

// Longest single wait of settle() before it looks at the jobs again, in ms.
inline constexpr uint64_t kSettleRecheckMs = 250;

// The jobs busy at `now`, in registration order: running, or scheduled with
// no due time or one that has come. Done, failed, cancelled and idle jobs
// are never busy, even with a retry or an interval armed.
std::vector<std::string> busy_jobs(JobRuntimeState& state, uint64_t now);

// Waits until no job is busy or `timeout_ms` of the runtime's clock passed
// since the call, looking again whenever a run ends or abort cancels, and
// at least every kSettleRecheckMs. Returns the jobs still busy (empty when
// the runtime settled).
std::vector<std::string> settle(JobRuntimeState& state, uint64_t timeout_ms);

}  // namespace tavrin::job_runtime
