// getDeviceInfo(): the compute device the embedding engine runs on, always
// the CPU.
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"

namespace tavrin::embedding {
namespace {

napi_value get_device_info(napi_env env, napi_callback_info info) {
  boundary::Call call(env, info, 0);
  return call.finish(boundary::ObjectWriter(env)
                         .set("device", boundary::js_string(env, "cpu"))
                         .set("cudaAvailable", boundary::js_bool(env, false))
                         .set("metalAvailable", boundary::js_bool(env, false))
                         .finish());
}

const auto kDeviceInfo = boundary::register_function<get_device_info>("getDeviceInfo");

}  // namespace
}  // namespace tavrin::embedding
