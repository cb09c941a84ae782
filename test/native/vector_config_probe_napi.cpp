// Probes of the vector index's build configuration for the JavaScript tests:
// the optional DiskAnnConfig argument read and resolved as a build would,
// and the mode argument of an open.
#include <optional>
#include <string>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "vector/build_config.h"
#include "vector/build_config_napi.h"

namespace tavrin::boundary::probes {
namespace {

using vector::BuildOptions;
using vector::DiskAnnConfig;

// Flattens the vamana settings into the top level and keeps the pq settings as an object of their
// own. The seed goes out as a BigInt because a 64-bit value may not fit a JavaScript number
// exactly.
Expected<napi_value> build_options_to_js(napi_env env,
                                         const BuildOptions& o) {
  // Returns Expected so that the null and the object, including a failure while building it, reach
  // the outer writer in the same form.
  auto pq = [&]() -> Expected<napi_value> {
    if (!o.pq) return js_null(env);
    ObjectWriter w(env);
    w.set("m", js_number_from_u64(env, o.pq->m))
        .set("ksub", js_number_from_u64(env, o.pq->ksub))
        .set("iterations", js_number_from_u64(env, o.pq->iterations))
        .set("trainingSample", js_number_from_u64(env, o.pq->training_sample))
        .set("bitsPerCode", js_u32(env, o.pq->bits_per_code));
    return w.finish();
  };
  ObjectWriter w(env);
  w.set("maxDegree", js_number_from_u64(env, o.vamana.max_degree))
      .set("searchListSize", js_number_from_u64(env, o.vamana.search_list_size))
      .set("alpha", js_f64(env, o.vamana.alpha))
      .set("seed", js_bigint_u64(env, o.vamana.seed))
      .set("parallel", js_bool(env, o.vamana.parallel))
      .set("parallelBatch", js_number_from_u64(env, o.vamana.parallel_batch))
      .set("mode", js_u32(env, static_cast<uint32_t>(o.mode)))
      .set("pq", pq())
      .set("mmapPath", js_optional_string(env, o.mmap_path));
  return w.finish();
}

// probeDiskAnnBuildOptions(config?, dim) -> the resolved options.
napi_value build_options_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  auto config = call.arg(0, vector::read_optional_disk_ann_config);
  const uint32_t dim = call.arg(1, read_u32);
  // Checked once after both arguments are read, because config and dim may be used only when
  // neither read failed.
  if (call.failed()) return call.throw_error();
  return call.finish(vector::resolve_build_options(config, dim),
                     build_options_to_js);
}

// Separates three outcomes: undefined succeeds with an empty optional, a string succeeds with its
// text, and a failed read passes its error on. Only undefined counts as absent; null goes to
// read_string like other values.
Expected<std::optional<std::string>> read_optional_text(napi_env env,
                                                        napi_value value) {
  if (kind_of(env, value) == napi_undefined) return std::optional<std::string>();
  auto text = read_string(env, value);
  // The error is moved out on its own because the two Expected types differ in their value type.
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

// probeDiskAnnParseMode(text?) -> the mode's number.
napi_value parse_mode_probe(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto text = call.arg(0, read_optional_text);
  if (call.failed()) return call.throw_error();
  // The mode leaves as its enumerator's number, the same form build_options_to_js uses for "mode",
  // so results of the two probes can be compared.
  return call.finish(vector::parse_mode(text), [](napi_env e, vector::DiskAnnMode mode) {
    return js_u32(e, static_cast<uint32_t>(mode));
  });
}

const auto kBuildOptions =
    register_probe<build_options_probe>("probeDiskAnnBuildOptions");
const auto kParseMode = register_probe<parse_mode_probe>("probeDiskAnnParseMode");

}  // namespace
}  // namespace tavrin::boundary::probes
