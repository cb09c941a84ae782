// The wall clock of a job runtime: Unix milliseconds, 0 before the epoch.
// Every timer of the runtime (due times, retries, intervals, checkpoints,
// installments, event stamps) reads this one clock, so tests can drive time
// by hand; only the threads' idle waits use real time.
#pragma once

#include <cstdint>
#include <memory>

namespace tavrin::job_runtime {

// Thread-safe: now_ms() may be called from any thread.
class JobClock {
 public:
  virtual ~JobClock() = default;
  virtual uint64_t now_ms() const = 0;
};

// The system's real-time clock.
std::shared_ptr<const JobClock> system_job_clock();

}  // namespace tavrin::job_runtime
