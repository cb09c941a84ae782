// Module functions pqDeriveM, familygenSupported, pqAutoTuneConfig,
// pqEstimateCodesBytes and pqAutoTuneMaxCodesBytes.
#include "boundary/registry_napi.h"
#include "vector/pq_planning.h"

namespace tavrin::vector {
namespace {

// The byte estimate crosses as a BigInt because it can reach 2^64 - 1, while a JavaScript number
// is exact for every integer only up to 2^53. The remaining counts are 32-bit and have no such
// problem.
boundary::Expected<napi_value> auto_tune_result_to_js(
    napi_env env, const PqAutoTuneResult& r) {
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

using boundary::register_function;

// The checked form of the derivation is the one registered, so a dim of 0 from a script is refused
// instead of giving 1. Only the auto-tuner returns a struct, hence its explicit converter.
const boundary::FunctionRegistration kFunctions[] = {
    register_function<&pq_derive_m_checked>("pqDeriveM"),
    register_function<&familygen_supported>("familygenSupported"),
    register_function<&pq_auto_tune_config, auto_tune_result_to_js>(
        "pqAutoTuneConfig"),
    register_function<&pq_estimate_codes_bytes>("pqEstimateCodesBytes"),
    register_function<[] { return kDefaultPqCodesBudget; }>(
        "pqAutoTuneMaxCodesBytes"),
};

}  // namespace
}  // namespace tavrin::vector
