/*
 * Runs a task off the JavaScript thread and settles its promise back on it. queue_task creates the
 * promise and the async work, then hands the task to the host as a raw pointer. The host passes
 * that pointer to execute_task on a pool thread, then to complete_task, which resolves or rejects
 * the promise and frees the task.
 */
#include "boundary/async_napi.h"

namespace tavrin::boundary::detail {
namespace {

// Runs on a pool thread, where JavaScript may not be touched, so the env is left unnamed; the
// outcome stays in the task for complete_task.
void execute_task(napi_env, void* data) {
  static_cast<AsyncTaskBase*>(data)->execute();
}

// Settles the promise on the JavaScript thread.
void complete_task(napi_env env, napi_status status, void* data) {
  std::unique_ptr<AsyncTaskBase> task(static_cast<AsyncTaskBase*>(data));
  // Cancelled work never ran execute, so the task holds no result and complete must not be called
  // on it.
  if (status == napi_cancelled) {
    napi_value message, code, error, name;
    // The chain stops at the first failed call, so no later call reads an unset value.
    bool ok = napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH,
                                      &message) == napi_ok &&
              napi_create_string_utf8(env, "Cancelled", NAPI_AUTO_LENGTH,
                                      &code) == napi_ok &&
              napi_create_error(env, code, message, &error) == napi_ok &&
              napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH,
                                      &name) == napi_ok &&
              napi_set_named_property(env, error, "name", name) == napi_ok &&
              napi_reject_deferred(env, task->deferred, error) == napi_ok;
    if (!ok)
      throw_boundary_error(env,
                           BoundaryError::generic("Reject AbortError failed"));
  } else {
    Expected<napi_value> result = task->complete(env);
    if (result) {
      if (napi_resolve_deferred(env, task->deferred, *result) != napi_ok)
        throw_boundary_error(env,
                             BoundaryError::generic("Resolve promise failed"));
    } else {
      // A conversion that left an exception pending rejects with that
      // exception (the first failure wins).
      napi_value reason;
      bool pending = false;
      napi_is_exception_pending(env, &pending);
      if (pending)
        napi_get_and_clear_last_exception(env, &reason);
      else
        reason = to_js_error(env, result.error());
      if (napi_reject_deferred(env, task->deferred, reason) != napi_ok)
        throw_boundary_error(env,
                             BoundaryError::generic("Reject promise failed"));
    }
  }
  // Reads task->work, so it must come before the unique_ptr frees the task on return.
  if (napi_delete_async_work(env, task->work) != napi_ok)
    throw_boundary_error(env,
                         BoundaryError::generic("Delete async work failed"));
}

}  // namespace

Expected<napi_value> queue_task(napi_env env,
                                std::unique_ptr<AsyncTaskBase> task) {
  napi_value undefined;
  napi_status st = napi_get_undefined(env, &undefined);
  if (st != napi_ok) return BoundaryError::from(st, "Failed to get undefined");
  napi_value promise;
  st = napi_create_promise(env, &task->deferred, &promise);
  if (st != napi_ok) return BoundaryError::from(st, "Failed to create promise");
  st = napi_create_async_work(env, promise, undefined, execute_task,
                              complete_task, task.get(), &task->work);
  if (st != napi_ok)
    return BoundaryError::from(st, "Failed to create async work");
  st = napi_queue_async_work(env, task->work);
  if (st != napi_ok) {
    napi_delete_async_work(env, task->work);
    return BoundaryError::from(st, "Failed to queue async work");
  }
  // Releasing after queueing is not too late: complete_task needs this same thread, so it cannot
  // run before this function returns.
  task.release();  // owned by the host until complete_task
  return promise;
}

}  // namespace tavrin::boundary::detail
