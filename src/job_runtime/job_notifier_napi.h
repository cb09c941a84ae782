// The notifier of NativeJobRuntime, made from a JavaScript function.
#pragma once

#include <node_api.h>

#include <memory>

#include "boundary/error_napi.h"
#include "job_runtime/job_event_queue.h"

namespace tavrin::job_runtime {

// A notifier that queues a call of `function` (no arguments) on the
// JavaScript thread and never blocks. The function is held by an
// unreferenced threadsafe function, so an open runtime never keeps the
// process alive; calls queued before JavaScript ran fold into one (a call
// carries no data). Once the host finalises the function (at exit, for
// example) calls do nothing. Dropping the notifier releases the function.
// A callback that throws raises an uncaught exception. Fails with
// FunctionExpected when `function` is not a function.
boundary::Expected<std::shared_ptr<const JobNotifier>> make_notifier(
    napi_env env, napi_value function);

}  // namespace tavrin::job_runtime
