// The native state of a NativeJobRuntime object, for the bindings of engine
// objects that register native jobs on a runtime handed to them.
#pragma once

#include <memory>

#include "boundary/frame_napi.h"
#include "job_runtime/job_runtime.h"

namespace tavrin::job_runtime {

// One reference to the runtime; the object's finaliser releases it, and the
// release of the last reference stops and joins the runtime's threads.
struct JobRuntimeObject {
  std::shared_ptr<JobRuntime> runtime;
};

}  // namespace tavrin::job_runtime

TAVRIN_DECLARE_CLASS(tavrin::job_runtime::JobRuntimeObject, "NativeJobRuntime",
                     "NativeJobRuntime");
