// A probe that reads the process-wide count of rotating-log flushes, so the
// JavaScript tests can see how many syncs a call made.
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "durable/rotating_log.h"

namespace tavrin::boundary::probes {
namespace {

// probeRotatingLogFlushes() -> BigInt.
napi_value rotating_log_flushes(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  if (call.failed()) return call.throw_error();
  return call.finish(js_bigint_u64(env, durable::rotating_log_flushes()));
}

const auto kFlushes =
    register_probe<rotating_log_flushes>("probeRotatingLogFlushes");

}  // namespace
}  // namespace tavrin::boundary::probes
