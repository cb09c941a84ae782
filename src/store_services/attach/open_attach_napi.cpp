// JavaScript class NativeOpenAttach: censuses and attach verdicts. The
// object carries no state; the asynchronous forms copy their arguments into
// the work.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "store_services/attach/attach.h"

TAVRIN_DECLARE_CLASS(tavrin::store_services::OpenAttach, "NativeOpenAttach",
                     "NativeOpenAttach");

namespace tavrin::store_services {
namespace {

using boundary::async_work;
using boundary::Expected;
using boundary::Path;

// The JavaScript form of a census (a missing one is null).
Expected<napi_value> census_to_js(napi_env env, const CensusResult& c) {
  boundary::ObjectWriter w(env);
  w.set("mode", boundary::js_string(env, census_mode_text(c.mode)));
  // A census stopped at the entry limit has no digest; the property is then left out.
  if (c.digest) w.set("digest", boundary::js_string(env, *c.digest));
  w.set("entries", boundary::js_number_from_u64(env, c.entries))
      .set("bytes", boundary::js_number_from_u64(env, c.bytes));
  return w.finish();
}

// Empty optionals are left out of the object, so JavaScript code has to test for the property's
// presence.
Expected<napi_value> outcome_to_js(napi_env env, const AttachOutcome& o) {
  const AttachDecision& d = o.decision;
  auto text = [env](const std::string& s) {
    return boundary::js_string(env, s);
  };
  boundary::ObjectWriter w(env);
  // Derived from the missing reason rather than stored, so "attached" and "reason" cannot
  // contradict each other.
  w.set("attached", boundary::js_bool(env, !d.reason));
  if (d.reason)
    w.set("reason", boundary::js_string(env, attach_reason_text(*d.reason)));
  w.set("detail", text(d.detail));
  // Absent on a refusal, and also on an attached projection whose attestation gave no watermark.
  if (d.watermark) w.set("watermark", boundary::js_f64(env, *d.watermark));
  w.set("cleanClose", boundary::js_bool(env, d.clean_close));
  if (o.census) w.set("census", census_to_js(env, *o.census));
  w.set("censusMs", boundary::js_f64(env, o.census_ms))
      .set("totalMs", boundary::js_f64(env, o.total_ms));
  if (o.written_by) w.set("writtenBy", text(*o.written_by));
  if (o.written_at) w.set("writtenAt", text(*o.written_at));
  return w.finish();
}

// Walks the tree on the calling thread, which is blocked until the census is done. An empty result
// means the blob root could not be listed.
std::optional<CensusResult> census_sync(const OpenAttach&, Path blob_root,
                                        std::vector<std::string> prefixes) {
  return take_census(durable::posix_file_system(), *blob_root, prefixes);
}

auto census(const OpenAttach&, Path blob_root,
            std::vector<std::string> prefixes) {
  // The captures own their strings, because the parameters are gone once this function has
  // returned the work.
  return async_work(
      [blob_root = std::move(*blob_root), prefixes = std::move(prefixes)] {
        return take_census(durable::posix_file_system(), blob_root, prefixes);
      });
}

auto attach(const OpenAttach&, Path root, std::optional<Path> blob_root,
            std::string projection, std::vector<std::string> prefixes,
            double generation, std::string expected_epoch,
            std::optional<double> committed_head) {
  AttachRequest r;
  r.root = std::move(*root);
  // The first dereference opens the optional, the second the Path. Without a blob root the field
  // stays empty, and run_attach then takes no census.
  if (blob_root) r.blob_root = std::move(**blob_root);
  r.projection = std::move(projection);
  r.artifact_prefixes = std::move(prefixes);
  r.generation = generation;
  r.expected_epoch = std::move(expected_epoch);
  r.committed_head = committed_head;
  // The lambda takes over the whole request, which run_attach reads by reference; r is moved from
  // after this.
  return async_work([r = std::move(r)] {
    return run_attach(durable::posix_file_system(), *Clock::system(), r);
  });
}

// Each method names its function and, second, the converter for the function's result. The
// asynchronous and synchronous census share one converter, so their objects have the same form.
const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<OpenAttach>()
        .constructor<[] { return std::make_unique<OpenAttach>(); }>()
        .method<attach, outcome_to_js>("attach")
        .method<census, census_to_js>("census")
        .method<census_sync, census_to_js>("censusSync")};

}  // namespace
}  // namespace tavrin::store_services
