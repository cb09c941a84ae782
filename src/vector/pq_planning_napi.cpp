// Module functions pqDeriveM, familygenSupported, pqAutoTuneConfig,
// pqEstimateCodesBytes and pqAutoTuneMaxCodesBytes.
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "vector/pq_planning.h"

namespace tavrin::vector {
namespace {

using boundary::Call;
using boundary::read_bigint_word;
using boundary::read_u32;

napi_value pq_derive_m_napi(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  const uint32_t dim = call.arg(0, read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(pq_derive_m_checked(dim), boundary::js_u32);
}

napi_value familygen_supported_napi(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  return call.finish(boundary::js_bool(env, familygen_supported()));
}

boundary::Expected<napi_value> auto_tune_result_to_js(napi_env env,
                                            const PqAutoTuneResult& r) {
  boundary::ObjectWriter w(env);
  w.set("m", boundary::js_u32(env, r.m))
      .set("ksub", boundary::js_u32(env, r.ksub))
      .set("iterations", boundary::js_u32(env, r.iterations))
      .set("trainingSample", boundary::js_u32(env, r.training_sample))
      .set("bitsPerCode", boundary::js_u32(env, r.bits_per_code))
      .set("estimatedCodesBytes",
           boundary::js_bigint_u64(env, r.estimated_codes_bytes))
      .set("downshiftedTo4Bits", boundary::js_bool(env, r.downshifted_to_4_bits))
      .set("stillOverBudget", boundary::js_bool(env, r.still_over_budget));
  return w.finish();
}

napi_value pq_auto_tune_config_napi(napi_env env, napi_callback_info info) {
  Call call(env, info, 7);
  const BigIntWord n = call.arg(0, read_bigint_word);
  const uint32_t m = call.arg(1, read_u32);
  const uint32_t ksub = call.arg(2, read_u32);
  const uint32_t iterations = call.arg(3, read_u32);
  const uint32_t sample = call.arg(4, read_u32);
  const uint32_t bits = call.arg(5, read_u32);
  const BigIntWord budget = call.arg(6, read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish(
      pq_auto_tune_config(n, m, ksub, iterations, sample, bits, budget),
      auto_tune_result_to_js);
}

napi_value pq_estimate_codes_bytes_napi(napi_env env,
                                        napi_callback_info info) {
  Call call(env, info, 3);
  const BigIntWord n = call.arg(0, read_bigint_word);
  const uint32_t m = call.arg(1, read_u32);
  const uint32_t bits = call.arg(2, read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(pq_estimate_codes_bytes(n, m, bits),
                     boundary::js_bigint_u64);
}

napi_value pq_auto_tune_max_codes_bytes_napi(napi_env env,
                                             napi_callback_info info) {
  Call call(env, info, 0);
  return call.finish(boundary::js_bigint_u64(env, kDefaultPqCodesBudget));
}

const boundary::FunctionRegistration kFunctions[] = {
    boundary::register_function<pq_derive_m_napi>("pqDeriveM"),
    boundary::register_function<familygen_supported_napi>(
        "familygenSupported"),
    boundary::register_function<pq_auto_tune_config_napi>("pqAutoTuneConfig"),
    boundary::register_function<pq_estimate_codes_bytes_napi>(
        "pqEstimateCodesBytes"),
    boundary::register_function<pq_auto_tune_max_codes_bytes_napi>(
        "pqAutoTuneMaxCodesBytes"),
};

}  // namespace
}  // namespace tavrin::vector
