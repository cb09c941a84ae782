#include "job_runtime/job_settle.h"

#include <algorithm>
#include <chrono>

#include "common/mutex.h"
#include "common/saturating.h"

namespace tavrin::job_runtime {

std::vector<std::string> busy_jobs(JobRuntimeState& state, uint64_t now) {
  std::vector<std::string> busy;
  MutexLock jobs(&state.jobs_mu);
  MutexLock names(&state.names_mu);
  for (const std::string& name : state.names) {
    auto it = state.jobs.find(name);
    if (it == state.jobs.end()) continue;
    const Job& job = it->second;
    const bool due = !job.next_run_at || *job.next_run_at <= now;
    if (job.state == JobState::kRunning ||
        (job.state == JobState::kScheduled && due))
      busy.push_back(name);
  }
  return busy;
}

std::vector<std::string> settle(JobRuntimeState& state, uint64_t timeout_ms) {
  const uint64_t deadline = saturating_add(state.now(), timeout_ms);
  for (;;) {
    // The signal's count is taken before the look, so that a run ending
    // between the look and the wait still wakes the wait.
    uint64_t seen;
    {
      MutexLock lock(&state.settle_signal.mu);
      seen = state.settle_signal.counter;
    }
    std::vector<std::string> busy = busy_jobs(state, state.now());
    if (busy.empty()) return busy;
    const uint64_t now = state.now();
    if (now >= deadline) return busy;
    const uint64_t wait = std::min(deadline - now, kSettleRecheckMs);
    // An early return only brings the next look forward.
    MutexLock lock(&state.settle_signal.mu);
    if (state.settle_signal.counter == seen)
      state.settle_signal.cv.wait_for(std::chrono::milliseconds(wait));
  }
}

}  // namespace tavrin::job_runtime
