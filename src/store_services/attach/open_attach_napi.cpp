// JavaScript class NativeOpenAttach: censuses and attach verdicts. The
// object carries no state; the asynchronous forms copy their arguments into
// the work.
#include <optional>
#include <string>
#include <vector>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "store_services/attach/attach.h"

TAVRIN_DECLARE_CLASS(tavrin::store_services::OpenAttach, "NativeOpenAttach",
                     "NativeOpenAttach");

namespace tavrin::store_services {
namespace {

using boundary::Call;
using boundary::Expected;

Expected<napi_value> census_object(napi_env env, const CensusResult& c) {
  boundary::ObjectWriter w(env);
  w.set("mode", boundary::js_string(env, census_mode_text(c.mode)));
  if (c.digest) w.set("digest", boundary::js_string(env, *c.digest));
  w.set("entries", boundary::js_number_from_u64(env, c.entries))
      .set("bytes", boundary::js_number_from_u64(env, c.bytes));
  return w.finish();
}

// A census, or null when none could be taken.
Expected<napi_value> census_to_js(napi_env env,
                                  const std::optional<CensusResult>& c) {
  return boundary::js_optional(env, c, census_object);
}

Expected<napi_value> outcome_to_js(napi_env env, const AttachOutcome& o) {
  const AttachDecision& d = o.decision;
  auto text = [env](const std::string& s) {
    return boundary::js_string(env, s);
  };
  boundary::ObjectWriter w(env);
  w.set("attached", boundary::js_bool(env, !d.reason));
  if (d.reason)
    w.set("reason", boundary::js_string(env, attach_reason_text(*d.reason)));
  w.set("detail", text(d.detail));
  if (d.watermark) w.set("watermark", boundary::js_f64(env, *d.watermark));
  w.set("cleanClose", boundary::js_bool(env, d.clean_close));
  if (o.census) w.set("census", census_object(env, *o.census));
  w.set("censusMs", boundary::js_f64(env, o.census_ms))
      .set("totalMs", boundary::js_f64(env, o.total_ms));
  if (o.written_by) w.set("writtenBy", text(*o.written_by));
  if (o.written_at) w.set("writtenAt", text(*o.written_at));
  return w.finish();
}

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  return call.attach(std::make_unique<OpenAttach>());
}

auto read_strings = [](napi_env env, napi_value value) {
  return boundary::read_array(env, value, boundary::read_string);
};

napi_value census_sync(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  call.receiver<OpenAttach>();
  std::string blob_root = call.arg(0, boundary::read_path);
  std::vector<std::string> prefixes = call.arg(1, read_strings);
  if (call.failed()) return call.throw_error();
  return call.finish(census_to_js(
      env, take_census(durable::posix_file_system(), blob_root, prefixes)));
}

napi_value census(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  call.receiver<OpenAttach>();
  std::string blob_root = call.arg(0, boundary::read_path);
  std::vector<std::string> prefixes = call.arg(1, read_strings);
  return boundary::queue_async(
      call,
      [blob_root = std::move(blob_root), prefixes = std::move(prefixes)]()
          -> Expected<std::optional<CensusResult>> {
        return take_census(durable::posix_file_system(), blob_root, prefixes);
      },
      [](napi_env env, std::optional<CensusResult> c) {
        return census_to_js(env, c);
      });
}

napi_value attach(napi_env env, napi_callback_info info) {
  Call call(env, info, 7);
  call.receiver<OpenAttach>();
  AttachRequest r;
  r.root = call.arg(0, boundary::read_path);
  r.blob_root = call.optional_arg(1, boundary::read_path);
  r.projection = call.arg(2, boundary::read_string);
  r.artifact_prefixes = call.arg(3, read_strings);
  r.generation = call.arg(4, boundary::read_f64);
  r.expected_epoch = call.arg(5, boundary::read_string);
  r.committed_head = call.optional_arg(6, boundary::read_f64);
  return boundary::queue_async(
      call,
      [r = std::move(r)]() -> Expected<AttachOutcome> {
        return run_attach(durable::posix_file_system(), *Clock::system(), r);
      },
      [](napi_env env, AttachOutcome o) { return outcome_to_js(env, o); });
}

const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<OpenAttach>()
        .constructor<construct>()
        .method<attach>("attach")
        .method<census>("census")
        .method<census_sync>("censusSync")};

}  // namespace
}  // namespace tavrin::store_services
