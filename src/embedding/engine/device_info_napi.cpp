// getDeviceInfo(): the compute device the embedding engine runs on, always
// the CPU.
#include "boundary/binder_napi.h"
#include "boundary/registry_napi.h"
#include "embedding/engine/embedding_engine.h"

namespace tavrin::embedding {
namespace {

boundary::Expected<napi_value> device_info_to_js(napi_env env, Device) {
  return boundary::ObjectWriter(env)
      .set("device", boundary::js_string(env, "cpu"))
      .set("cudaAvailable", boundary::js_bool(env, false))
      .set("metalAvailable", boundary::js_bool(env, false))
      .finish();
}

const auto kDeviceInfo =
    boundary::register_function<[] { return Device::kCpu; }, device_info_to_js>(
        "getDeviceInfo");

}  // namespace
}  // namespace tavrin::embedding
