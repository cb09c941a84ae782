// The notifier of NativeJobRuntime: a JavaScript callback behind a
// threadsafe function that carries no data and never keeps the process alive.
#include "job_runtime/job_notifier_napi.h"

#include <atomic>
#include <memory>
#include <string>

#include "boundary/convert_napi.h"
#include "common/mutex.h"

namespace tavrin::job_runtime {
namespace {

// The threadsafe function of one setNotifier call. `tsfn` is cleared under
// `mu` when the host finalises the function (its release, or the
// environment's teardown at exit), so that a runtime thread never calls a
// function that is gone. `pending` folds the calls queued before JavaScript
// ran into one: a call carries no data, and one drain takes every event.
struct NotifierSlot {
  Mutex mu;
  napi_threadsafe_function tsfn TAVRIN_GUARDED_BY(mu) = nullptr;
  std::atomic<bool> pending{false};
};

// Held by the installed notifier; its destruction (a later setNotifier, or
// the runtime's end) releases the threadsafe function.
class NotifierCaller {
 public:
  explicit NotifierCaller(std::shared_ptr<NotifierSlot> slot)
      : slot_(std::move(slot)) {}
  NotifierCaller(const NotifierCaller&) = delete;
  NotifierCaller& operator=(const NotifierCaller&) = delete;
  ~NotifierCaller() {
    MutexLock lock(&slot_->mu);
    if (slot_->tsfn != nullptr)
      napi_release_threadsafe_function(slot_->tsfn, napi_tsfn_release);
    slot_->tsfn = nullptr;
  }

  // Never blocks: queues one call into JavaScript unless one is pending.
  void call() {
    if (slot_->pending.exchange(true)) return;
    MutexLock lock(&slot_->mu);
    if (slot_->tsfn == nullptr ||
        napi_call_threadsafe_function(slot_->tsfn, nullptr,
                                      napi_tsfn_nonblocking) != napi_ok)
      slot_->pending.store(false);
  }

 private:
  std::shared_ptr<NotifierSlot> slot_;
};

// Runs on the JavaScript thread. A callback that throws is the host's bug:
// its exception is raised as an uncaught exception, as a throwing timer
// callback's would be.
void call_notifier(napi_env env, napi_value function, void* context, void*) {
  static_cast<NotifierSlot*>(context)->pending.store(false);
  if (env == nullptr || function == nullptr) return;
  napi_value undefined;
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  napi_value ignored;
  if (napi_call_function(env, undefined, function, 0, nullptr, &ignored) ==
      napi_pending_exception) {
    napi_value error;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok)
      napi_fatal_exception(env, error);
  }
}

void finalize_notifier(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<NotifierSlot>> slot(
      static_cast<std::shared_ptr<NotifierSlot>*>(data));
  MutexLock lock(&(*slot)->mu);
  (*slot)->tsfn = nullptr;
}

}  // namespace

boundary::Expected<std::shared_ptr<const JobNotifier>> make_notifier(
    napi_env env, napi_value function) {
  const napi_valuetype kind = boundary::kind_of(env, function);
  if (kind != napi_function)
    return boundary::BoundaryError::from(
        napi_function_expected,
        std::string("setNotifier: the notifier must be a function, got ") +
            boundary::kind_name(kind));
  auto slot = std::make_shared<NotifierSlot>();
  napi_value name;
  napi_status st = napi_create_string_utf8(env, "NativeJobRuntime.notifier",
                                           NAPI_AUTO_LENGTH, &name);
  if (st != napi_ok)
    return boundary::BoundaryError::from(st, "Failed to create string");
  auto finalize_data = std::make_unique<std::shared_ptr<NotifierSlot>>(slot);
  napi_threadsafe_function tsfn;
  st = napi_create_threadsafe_function(
      env, function, nullptr, name, /*max_queue_size=*/0,
      /*initial_thread_count=*/1, finalize_data.get(), finalize_notifier,
      slot.get(), call_notifier, &tsfn);
  if (st != napi_ok)
    return boundary::BoundaryError::from(
        st, "Failed to create threadsafe function");
  finalize_data.release();  // owned by the function until it is finalised
  {
    MutexLock lock(&slot->mu);
    slot->tsfn = tsfn;
  }
  // Unreferenced: an open runtime never keeps the process alive.
  st = napi_unref_threadsafe_function(env, tsfn);
  auto caller = std::make_shared<NotifierCaller>(std::move(slot));
  if (st != napi_ok)
    return boundary::BoundaryError::from(st,
                                         "Failed to unref threadsafe function");
  return std::make_shared<const JobNotifier>([caller] { caller->call(); });
}

}  // namespace tavrin::job_runtime
