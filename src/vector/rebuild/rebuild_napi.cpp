// DiskAnnRebuildFromExistingParams from JavaScript, and the two rebuild
// factories: convert, validate, and hand the work to RebuildTask.
#include "vector/rebuild/rebuild_napi.h"

#include <memory>

#include "boundary/async_napi.h"
#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/path_napi.h"
#include "vector/build_config_napi.h"
#include "vector/disk_ann_class_napi.h"
#include "vector/rebuild/rebuild.h"

namespace tavrin::vector {
namespace {

using boundary::BoundaryError;
using boundary::Call;
using boundary::Expected;

constexpr const char* kParams = "DiskAnnRebuildFromExistingParams";

// A generation as a number or a BigInt; anything else fails as a number
// would.
Expected<SourceGenerationValue> read_generation(napi_env env, napi_value v) {
  if (boundary::kind_of(env, v) == napi_bigint) {
    auto big = boundary::read_bigint_word(env, v);
    if (!big) return std::move(big).error();
    return SourceGenerationValue(*big);
  }
  auto number = boundary::read_f64(env, v);
  if (!number) return std::move(number).error();
  return SourceGenerationValue(*number);
}

Expected<std::span<const uint8_t>> read_bytes(napi_env env, napi_value v) {
  auto view = boundary::read_buffer(env, v);
  if (!view) return std::move(view).error();
  return view->span();
}

// The argument, keys in their fixed order; the first failure ends the read
// (undefined or null fails at the first key, when the host refuses to read
// a property of it; another value that is no object reads as one without
// keys). The Buffers are borrowed for the length of the call.
Expected<RebuildRequest> read_request(napi_env env, napi_value object) {
  RebuildRequest r;
  boundary::OptionReader reader(env, object, kParams);
  reader.optional("existingPath", &r.existing_path, boundary::read_path)
      .required("liveOldSlots", &r.live_old_slots,
                [](napi_env e, napi_value v) {
                  return boundary::read_array(e, v, boundary::read_u32);
                })
      .optional("deltaVectors", &r.delta_vectors, read_bytes)
      .required("deltaCount", &r.delta_count, boundary::read_u32)
      .required("dim", &r.dim, boundary::read_u32)
      .required("outputPath", &r.output_path, boundary::read_path)
      .optional("cfg", &r.config, read_optional_disk_ann_config)
      .optional("slotIds", &r.slot_ids, read_bytes)
      .optional("sourceGeneration", &r.source_generation, read_generation)
      .optional("modelId", &r.model_id, boundary::read_string)
      .optional("modelDimension", &r.model_dimension, boundary::read_u32)
      .optional("modelVariant", &r.model_variant, boundary::read_string);
  return reader.finish(std::move(r));
}

// The validated parameters of the call's first argument, or nullopt with
// the failure recorded.
std::optional<ValidatedRebuildParams> read_params(Call& call) {
  auto request = call.arg(0, read_request);
  if (call.failed()) return std::nullopt;
  return call.value(validate_rebuild_params(request));
}

}  // namespace

napi_value rebuild_from_existing_js(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  auto params = read_params(call);
  if (!params) return call.throw_error();
  RebuildTask task(std::move(*params));
  auto index = call.value(task.run(durable::posix_file_system()));
  if (!index) return call.throw_error();
  return call.finish(boundary::wrap_in_new_instance(
      env, call.self(), "rebuildFromExisting", std::move(*index)));
}

napi_value rebuild_from_existing_async_js(napi_env env,
                                          napi_callback_info info) {
  Call call(env, info, 1);
  auto params = read_params(call);
  if (!params) return call.throw_error();
  auto task = std::make_shared<RebuildTask>(std::move(*params));
  return boundary::queue_async(
      call,
      [task]() -> Expected<std::unique_ptr<DiskAnnIndex>> {
        auto index = task->run(durable::posix_file_system());
        if (!index) return BoundaryError::from_status(index.error());
        return std::move(index).value();
      },
      [](napi_env e, std::unique_ptr<DiskAnnIndex> index) {
        return boundary::create_class_instance(e, std::move(index));
      });
}

}  // namespace tavrin::vector
