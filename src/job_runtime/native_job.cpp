/*
 * Lets a body poll the runtime's closing flag with an acquire load, and registers a native job by
 * moving its body into one shared immutable object.
 */
#include "job_runtime/native_job.h"

#include "job_runtime/job_runtime_state.h"
#include "job_runtime/job_schedule.h"

namespace tavrin::job_runtime {

bool NativeJobContext::closing() const {
  return state && state->closing.load(std::memory_order_acquire);
}

void register_native_job(JobRuntimeState& runtime, JobSpec spec,
                         NativeJobBody body) {
  register_job(runtime, std::move(spec),
               std::make_shared<const NativeJobBody>(std::move(body)));
}

}  // namespace tavrin::job_runtime
