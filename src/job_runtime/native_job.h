// What another subsystem needs to run its own work as a native job of a
// runtime: the job's spec, the body and what it is given, the end of a run,
// and the one registration call. The runtime's state stays opaque here (see
// job_runtime_state.h), so a subsystem that registers a job depends on this
// header alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "job_runtime/job_marker.h"

namespace tavrin::job_runtime {

struct JobRuntimeState;

// What a registration gives.
struct JobSpec {
  std::string name;
  uint64_t installment_ms = 50;  // host jobs: work slice before a yield
  std::optional<uint64_t> interval_ms;  // re-arm after every success
  bool marker_backed = true;  // resume from the marker; keep a done marker
};

// The end of one run: success, or failure with a text.
struct RunOutcome {
  std::optional<std::string> failure;

  static RunOutcome success() { return {}; }
  static RunOutcome failed(std::string text) { return {std::move(text)}; }
  bool ok() const { return !failure.has_value(); }
};

// What a native body is given. `state` lets a body poll closing() and
// return early.
struct NativeJobContext {
  std::optional<JobMarker> resume_marker;  // set when the run resumes
  std::string job;
  std::shared_ptr<JobRuntimeState> state;
  uint64_t run_token = 0;
  uint32_t attempt = 0;

  // True once the runtime is closing (abort, shutdown or stop); false
  // without a runtime.
  bool closing() const;
};

// A native body. Runs on a worker with no lock held; must not throw.
using NativeJobBody = std::function<RunOutcome(const NativeJobContext&)>;

// Registers (or re-registers in place) `spec` with `body` in `runtime`, as
// register_job (job_schedule.h) does. Thread-safe; never fails.
void register_native_job(JobRuntimeState& runtime, JobSpec spec,
                         NativeJobBody body);

}  // namespace tavrin::job_runtime
