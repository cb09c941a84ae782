// JavaScript class NativeJobRuntime: converts and delegates to the job
// runtime (job_runtime.h, job_schedule.h, job_runs.h, job_settle.h,
// job_resume.h); the notifier is made in job_notifier_napi.cpp.
#include "job_runtime/job_runtime_napi.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "job_runtime/job_notifier_napi.h"
#include "job_runtime/job_resume.h"
#include "job_runtime/job_runs.h"
#include "job_runtime/job_schedule.h"
#include "job_runtime/job_settle.h"

namespace tavrin::job_runtime {
namespace {

using boundary::Expected;
using boundary::ObjectWriter;

// Applies when a job spec leaves out installmentMs.
constexpr uint32_t kDefaultInstallmentMs = 50;
// Applies when settle() is called without a timeout: two minutes.
constexpr uint32_t kDefaultSettleTimeoutMs = 120000;

using Self = JobRuntimeObject;
// A job name is a key: a lone surrogate is refused.
using Job = boundary::WellFormedString;

// The reference is borrowed and lasts only as long as something holds the runtime. Work that
// outlives the call must capture the shared_ptr instead, as settle and shutdown do.
JobRuntimeState& state_of(Self& self) { return *self.runtime->state(); }

// ---- Result objects ---------------------------------------------------------

Expected<napi_value> js_status(napi_env env, const JobStatusSnapshot& s) {
  using boundary::js_f64;
  // The outer optional tells whether the job has the value at all, the Expected inside it holds
  // the converted value. A total of 0 is therefore still handed over and differs from no total.
  std::optional<Expected<napi_value>> total, error, next;
  if (s.total) total = js_f64(env, *s.total);
  if (s.error) error = boundary::js_string(env, *s.error);
  // A job that is already due has the value 0 here; only a job with no planned run has none.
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

// The fault flag is not stored in the event but derived from its kind during conversion.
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

// The run token leaves as a JavaScript number and comes back as a double in hostFinish and
// hostProgress, where it must equal the job's current token. Such a number is exact for integers
// up to 2^53.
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
  // Nothing is checked between these reads and finish() at the end, so the defaults below are
  // worked out on whatever was read, and finish() decides whether the spec or an error is
  // returned.
  r.required("name", &name, boundary::read_well_formed_string)
      .optional("installmentMs", &installment, boundary::read_u32)
      .optional("intervalMs", &interval, boundary::read_u32)
      .optional("markerBacked", &marker_backed, boundary::read_bool);
  JobSpec spec;
  spec.name = std::move(name);
  // Left out gives 50, and 0 is raised to 1, since an installment of 0 ms would count as elapsed
  // at every yield check.
  spec.installment_ms =
      std::max<uint32_t>(installment.value_or(kDefaultInstallmentMs), 1);
  spec.interval_ms = interval;
  // An explicit value wins. Otherwise a job without an interval is marker-backed and a periodic
  // one is not: intervalMs 60000 alone gives false. An interval of 0 also counts as given.
  spec.marker_backed = marker_backed.value_or(!interval.has_value());
  return r.finish(std::move(spec));
}

// An engine refusal of a scheduling call, as JavaScript sees it.
Expected<boundary::Unit> scheduling(const Status& status) {
  // Only the message text crosses to JavaScript, with a prefix naming its source; success carries
  // no value.
  if (!status.is_ok())
    return boundary::BoundaryError::generic("[tavrin] job runtime: " +
                                            status.message());
  return boundary::Unit{};
}

// ---- Members ----------------------------------------------------------------

using boundary::Arg;

std::unique_ptr<Self> construct(boundary::Path root,
                                std::optional<uint32_t> workers) {
  // Without a worker count the choice is left to start(), which goes by the available processors.
  // The threads are already running when the constructor returns.
  JobRuntimeOptions options;
  options.workers = workers;
  return std::make_unique<Self>(
      Self{JobRuntime::start(*root, std::move(options))});
}

void register_host_job(Self& self, Arg<read_spec> spec) {
  // The null body is what makes this a host job: its runs are queued as claims for JavaScript, and
  // its status reports native as false.
  register_job(state_of(self), std::move(*spec), nullptr);
}

void set_notifier(Self& self, Arg<make_notifier> notifier) {
  JobRuntimeState& state = state_of(self);
  // The notifier is installed first and then called once, so that events or claims queued before
  // it was set do not wait for the next one to be noticed.
  state.events.set_notifier(std::move(*notifier));
  notify_host(state);
}

auto settle_method(Self& self, std::optional<uint32_t> timeout) {
  // The closure holds its own reference to the runtime, so the state survives even if the
  // JavaScript object is finalised during the wait. If that reference is the last, destroying the
  // closure runs the stop sequence.
  return boundary::async_work(
      [runtime = self.runtime,
       timeout = timeout.value_or(kDefaultSettleTimeoutMs)] {
        return settle(*runtime->state(), timeout);
      });
}

void host_progress_method(Self& self, const Job& job, double token,
                          const std::optional<std::string>& cursor,
                          std::optional<double> processed,
                          std::optional<double> total,
                          std::optional<bool> force) {
  // Values left out arrive as empty optionals and keep what the job has. Without force, a
  // checkpoint is written only when enough time has passed since the last.
  host_progress(state_of(self), *job, token, cursor, processed, total,
                force.value_or(false));
}

void host_finish_method(Self& self, const Job& job, double token,
                        std::optional<std::string> error) {
  // The presence of an error decides the outcome, not its text: an empty string still fails the
  // run.
  host_finish(
      state_of(self), *job, token,
      error ? RunOutcome::failed(std::move(*error)) : RunOutcome::success());
}

// Each entry binds a JavaScript name to a function, with a converter as second argument where the
// result is one of this runtime's own types or a 64-bit count. Settle and shutdown can block for
// long, so they go through async_work; the others do their work within the call.
const boundary::ClassRegistration kJobRuntimeClass{
    boundary::ClassSpec::of<Self>()
        .constructor<construct>()
        .method<[](Self& s) { abort(state_of(s)); }>("abort")
        .method<[](Self& s) { return state_of(s).closing.load(); }>("aborted")
        .method<[](Self& s) { return state_of(s).door_count.load(); },
                boundary::js_number_from_u64>("doorCount")
        .method<[](Self& s) { return state_of(s).events.drain(); }, js_event>(
            "drainEvents")
        .method<host_finish_method>("hostFinish")
        .method<host_progress_method>("hostProgress")
        .method<[](Self& s, const Job& job) {
          // This is more than a query: a true answer starts a new installment, so asking twice in
          // a row can give true and then false. Ask once per decision.
          return host_yield_check(state_of(s), *job);
        }>("hostYieldCheck")
        .method<[](Self& s, const Job& job) {
          return is_registered(state_of(s), *job);
        }>("isRegistered")
        .method<[](Self& s) { note_doors(state_of(s), 1); }>("noteDoor")
        .method<[](Self& s, double n) {
          // The count is truncated first: 2.9 adds 2, while NaN and -1 add nothing.
          note_doors(state_of(s), count_from_f64(n));
        }>("noteDoors")
        .method<[](Self& s) { return orphan_markers(state_of(s)); }>(
            "orphanMarkers")
        .method<register_host_job>("registerHostJob")
        .method<[](Self& s, const Job& job) {
          return scheduling(request_rerun(state_of(s), *job));
        }>("requestRerun")
        .method<[](Self& s) { return resume_incomplete(state_of(s)); }>(
            "resumeIncomplete")
        .method<[](Self& s, const Job& job) {
          // The same path as scheduleIn with a delay of 0.
          return scheduling(schedule(state_of(s), *job, 0));
        }>("schedule")
        .method<[](Self& s, const Job& job, uint32_t delay) {
          // The delay is a 32-bit number of milliseconds, so the furthest start is about 49.7 days
          // away.
          return scheduling(schedule(state_of(s), *job, delay));
        }>("scheduleIn")
        .method<set_notifier>("setNotifier")
        .method<settle_method>("settle")
        .method<[](Self& s) {
          // Shutdown joins the threads and so waits for a native body that is still running. The
          // captured reference keeps the runtime alive until that is over.
          return boundary::async_work(
              [runtime = s.runtime] { runtime->shutdown(); });
        }>("shutdown")
        .method<[](Self& s) {
          JobRuntimeState& state = state_of(s);
          // One reading of the clock serves all jobs, so their elapsed times and waits refer to
          // the same moment. It is taken before the jobs lock, so a job may have started slightly
          // later than it.
          return status(state, state.now());
        },
                js_status>("status")
        .method<[](Self& s) { return try_claim_host_job(state_of(s)); },
                js_claim>("tryClaimHostJob")};

}  // namespace
}  // namespace tavrin::job_runtime
