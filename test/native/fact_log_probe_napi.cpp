// A probe that writes generation-log fact segments with the C++ tests'
// writer, so the JavaScript tests and benchmarks can replay real segments
// through NativeGenerationLogFactSource.
#include <string>

#include "../../tests/cpp/durable/fact_log_generator.h"
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"

namespace tavrin::boundary::probes {
namespace {

// probeWriteFactLog(dir, { mixed?, megabytes?, dims? }) -> segment paths.
napi_value write_fact_log(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  std::string dir = call.arg(0, read_string);
  bool mixed = false;
  double megabytes = 1;
  uint32_t dims = 384;
  if (!call.failed() && call.has_arg(1)) {
    OptionReader r(env, call.arg_value(1), "FactLogOptions");
    r.optional("mixed", &mixed, read_bool)
        .optional("megabytes", &megabytes, read_f64)
        .optional("dims", &dims, read_u32);
    call.take(r.finish(Unit{}));
  }
  if (call.failed()) return call.throw_error();
  std::vector<std::string> paths;
  if (mixed) {
    paths = testing::fact_log::write_mixed_log(dir, 3);
  } else {
    testing::fact_log::AfterImageLogOptions options;
    options.total_bytes = static_cast<uint64_t>(megabytes * (1 << 20));
    options.dims = dims;
    paths = testing::fact_log::write_after_image_log(dir, options);
  }
  return call.finish(js_array(
      env, paths.size(), [&](size_t i) { return js_string(env, paths[i]); }));
}

const ProbeRegistration kProbe =
    register_probe<write_fact_log>("probeWriteFactLog");

}  // namespace
}  // namespace tavrin::boundary::probes
