// JavaScript class NativeJobRuntime: converts and delegates to the job
// runtime (job_runtime.h, job_schedule.h, job_runs.h, job_settle.h,
// job_resume.h); the notifier is made in job_notifier_napi.cpp.
#include "job_runtime/job_runtime_napi.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "job_runtime/job_notifier_napi.h"
#include "job_runtime/job_resume.h"
#include "job_runtime/job_runs.h"
#include "job_runtime/job_schedule.h"
#include "job_runtime/job_settle.h"

namespace tavrin::job_runtime {
namespace {

using boundary::Call;
using boundary::Expected;
using boundary::ObjectWriter;

constexpr uint32_t kDefaultInstallmentMs = 50;
constexpr uint32_t kDefaultSettleTimeoutMs = 120000;

JobRuntimeState& state_of(JobRuntimeObject* object) {
  return *object->runtime->state();
}

// ---- Result objects ---------------------------------------------------------

Expected<napi_value> js_status(napi_env env, const JobStatusSnapshot& s) {
  using boundary::js_f64;
  std::optional<Expected<napi_value>> total, error, next;
  if (s.total) total = js_f64(env, *s.total);
  if (s.error) error = boundary::js_string(env, *s.error);
  if (s.next_run_in_ms)
    next = boundary::js_number_from_u64(env, *s.next_run_in_ms);
  return ObjectWriter(env)
      .set("job", boundary::js_string(env, s.job))
      .set("state", boundary::js_string(env, job_state_text(s.state)))
      .set("resumed", boundary::js_bool(env, s.resumed))
      .set("processed", js_f64(env, s.processed))
      .set_if("total", std::move(total))
      .set("elapsedMs", boundary::js_number_from_u64(env, s.elapsed_ms))
      .set_if("error", std::move(error))
      .set("attempt", boundary::js_u32(env, s.attempt))
      .set("consecutiveFailures", boundary::js_u32(env, s.consecutive_failures))
      .set("latched", boundary::js_bool(env, s.latched))
      .set_if("nextRunInMs", std::move(next))
      .set("native", boundary::js_bool(env, s.native))
      .finish();
}

Expected<napi_value> js_event(napi_env env, const JobEvent& e) {
  std::optional<Expected<napi_value>> total;
  if (e.total) total = boundary::js_f64(env, *e.total);
  return ObjectWriter(env)
      .set("atMs", boundary::js_number_from_u64(env, e.at_ms))
      .set("job", boundary::js_string(env, e.job))
      .set("kind", boundary::js_string(env, job_event_kind_text(e.kind)))
      .set("detail", boundary::js_string(env, e.detail))
      .set("processed", boundary::js_f64(env, e.processed))
      .set_if("total", std::move(total))
      .set("elapsedMs", boundary::js_number_from_u64(env, e.elapsed_ms))
      .set("attempt", boundary::js_u32(env, e.attempt))
      .set("fault", boundary::js_bool(env, is_fault(e.kind)))
      .finish();
}

Expected<napi_value> js_claim(napi_env env, const HostClaim& c) {
  std::optional<Expected<napi_value>> cursor, total;
  if (c.resume_cursor) cursor = boundary::js_string(env, *c.resume_cursor);
  if (c.resume_total) total = boundary::js_f64(env, *c.resume_total);
  return ObjectWriter(env)
      .set("job", boundary::js_string(env, c.job))
      .set("runToken", boundary::js_number_from_u64(env, c.run_token))
      .set("attempt", boundary::js_u32(env, c.attempt))
      .set_if("resumeCursor", std::move(cursor))
      .set("resumeProcessed", boundary::js_f64(env, c.resume_processed))
      .set_if("resumeTotal", std::move(total))
      .set("resumed", boundary::js_bool(env, c.resumed))
      .finish();
}

Expected<JobSpec> read_spec(napi_env env, napi_value value) {
  std::string name;
  std::optional<uint32_t> installment, interval;
  std::optional<bool> marker_backed;
  boundary::OptionReader r(env, value, "NativeJobSpecJs");
  r.required("name", &name, boundary::read_string)
      .optional("installmentMs", &installment, boundary::read_u32)
      .optional("intervalMs", &interval, boundary::read_u32)
      .optional("markerBacked", &marker_backed, boundary::read_bool);
  JobSpec spec;
  spec.name = std::move(name);
  spec.installment_ms =
      std::max<uint32_t>(installment.value_or(kDefaultInstallmentMs), 1);
  spec.interval_ms = interval;
  spec.marker_backed = marker_backed.value_or(!interval.has_value());
  return r.finish(std::move(spec));
}

// An engine refusal of a scheduling call, as JavaScript sees it.
napi_value finish_scheduling(Call& call, const Status& status) {
  if (!status.is_ok())
    call.fail(boundary::BoundaryError::generic("[tavrin] job runtime: " +
                                               status.message()));
  return call.finish_undefined();
}

// ---- Methods ----------------------------------------------------------------

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  std::string root = call.arg(0, boundary::read_path);
  JobRuntimeOptions options;
  options.workers = call.optional_arg(1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.attach(std::make_unique<JobRuntimeObject>(
      JobRuntimeObject{JobRuntime::start(root, std::move(options))}));
}

napi_value register_host_job(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* self = call.receiver<JobRuntimeObject>();
  JobSpec spec = call.arg(0, read_spec);
  if (call.failed()) return call.throw_error();
  register_job(state_of(self), std::move(spec), nullptr);
  return call.finish_undefined();
}

napi_value is_registered_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* self = call.receiver<JobRuntimeObject>();
  std::string name = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_bool(env, is_registered(state_of(self), name)));
}

napi_value schedule_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* self = call.receiver<JobRuntimeObject>();
  std::string name = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return finish_scheduling(call, schedule(state_of(self), name, 0));
}

napi_value schedule_in(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  auto* self = call.receiver<JobRuntimeObject>();
  std::string name = call.arg(0, boundary::read_string);
  uint32_t delay = call.arg(1, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return finish_scheduling(call, schedule(state_of(self), name, delay));
}

napi_value request_rerun_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* self = call.receiver<JobRuntimeObject>();
  std::string name = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return finish_scheduling(call, request_rerun(state_of(self), name));
}

napi_value abort_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  abort(state_of(self));
  return call.finish_undefined();
}

napi_value aborted(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, state_of(self).closing.load()));
}

napi_value status_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  JobRuntimeState& state = state_of(self);
  const std::vector<JobStatusSnapshot> rows = status(state, state.now());
  return call.finish(boundary::js_array(
      env, rows.size(), [&](size_t i) { return js_status(env, rows[i]); }));
}

napi_value drain_events(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  const std::vector<JobEvent> events = state_of(self).events.drain();
  return call.finish(boundary::js_array(
      env, events.size(), [&](size_t i) { return js_event(env, events[i]); }));
}

napi_value set_notifier(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  auto notifier = call.take(make_notifier(env, call.arg_value(0)));
  if (call.failed()) return call.throw_error();
  JobRuntimeState& state = state_of(self);
  state.events.set_notifier(std::move(notifier));
  notify_host(state);
  return call.finish_undefined();
}

napi_value note_door(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  note_doors(state_of(self), 1);
  return call.finish_undefined();
}

napi_value note_doors_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* self = call.receiver<JobRuntimeObject>();
  double n = call.arg(0, boundary::read_f64);
  if (call.failed()) return call.throw_error();
  note_doors(state_of(self), count_from_f64(n));
  return call.finish_undefined();
}

napi_value door_count(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_number_from_u64(env, state_of(self).door_count.load()));
}

napi_value settle_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* self = call.receiver<JobRuntimeObject>();
  const uint32_t timeout = call.optional_arg(0, boundary::read_u32)
                               .value_or(kDefaultSettleTimeoutMs);
  if (call.failed()) return call.throw_error();
  return boundary::queue_async(
      call,
      [runtime = self->runtime,
       timeout]() -> Expected<std::vector<std::string>> {
        return settle(*runtime->state(), timeout);
      },
      [](napi_env env, std::vector<std::string> busy) {
        return boundary::js_string_array(env, busy);
      });
}

napi_value shutdown_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  return boundary::queue_async(
      call,
      [runtime = self->runtime]() -> Expected<boundary::Unit> {
        runtime->shutdown();
        return boundary::Unit{};
      },
      [](napi_env env, boundary::Unit) { return boundary::js_undefined(env); });
}

napi_value try_claim_host_job_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  const std::optional<HostClaim> claim = try_claim_host_job(state_of(self));
  return call.finish(claim ? js_claim(env, *claim) : boundary::js_null(env));
}

napi_value host_yield_check_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto* self = call.receiver<JobRuntimeObject>();
  std::string name = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::js_bool(env, host_yield_check(state_of(self), name)));
}

napi_value host_progress_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 6);
  auto* self = call.receiver<JobRuntimeObject>();
  std::string job = call.arg(0, boundary::read_string);
  double token = call.arg(1, boundary::read_f64);
  std::optional<std::string> cursor =
      call.optional_arg(2, boundary::read_string);
  std::optional<double> processed = call.optional_arg(3, boundary::read_f64);
  std::optional<double> total = call.optional_arg(4, boundary::read_f64);
  bool force = call.optional_arg(5, boundary::read_bool).value_or(false);
  if (call.failed()) return call.throw_error();
  host_progress(state_of(self), job, token, cursor, processed, total, force);
  return call.finish_undefined();
}

napi_value host_finish_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 3);
  auto* self = call.receiver<JobRuntimeObject>();
  std::string job = call.arg(0, boundary::read_string);
  double token = call.arg(1, boundary::read_f64);
  std::optional<std::string> error =
      call.optional_arg(2, boundary::read_string);
  if (call.failed()) return call.throw_error();
  host_finish(
      state_of(self), job, token,
      error ? RunOutcome::failed(std::move(*error)) : RunOutcome::success());
  return call.finish_undefined();
}

napi_value resume_incomplete_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string_array(env, resume_incomplete(state_of(self))));
}

napi_value orphan_markers_method(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  auto* self = call.receiver<JobRuntimeObject>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string_array(env, orphan_markers(state_of(self))));
}

const boundary::ClassRegistration kJobRuntimeClass{
    boundary::ClassSpec::of<JobRuntimeObject>()
        .constructor<construct>()
        .method<abort_method>("abort")
        .method<aborted>("aborted")
        .method<door_count>("doorCount")
        .method<drain_events>("drainEvents")
        .method<host_finish_method>("hostFinish")
        .method<host_progress_method>("hostProgress")
        .method<host_yield_check_method>("hostYieldCheck")
        .method<is_registered_method>("isRegistered")
        .method<note_door>("noteDoor")
        .method<note_doors_method>("noteDoors")
        .method<orphan_markers_method>("orphanMarkers")
        .method<register_host_job>("registerHostJob")
        .method<request_rerun_method>("requestRerun")
        .method<resume_incomplete_method>("resumeIncomplete")
        .method<schedule_method>("schedule")
        .method<schedule_in>("scheduleIn")
        .method<set_notifier>("setNotifier")
        .method<settle_method>("settle")
        .method<shutdown_method>("shutdown")
        .method<status_method>("status")
        .method<try_claim_host_job_method>("tryClaimHostJob")};

}  // namespace
}  // namespace tavrin::job_runtime
