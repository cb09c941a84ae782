// DiskAnnRebuildFromExistingParams from JavaScript, and the two rebuild
// factories of NativeDiskAnn: convert, validate, and hand the work to
// RebuildTask.
#include <memory>

#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "vector/build_config_napi.h"
#include "vector/disk_ann_class_napi.h"
#include "vector/rebuild/rebuild.h"

namespace tavrin::vector {
namespace {

using boundary::BoundaryError;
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

// The argument read, then validated: a refusal is thrown at once, by the
// async form too.
Expected<ValidatedRebuildParams> read_params(napi_env env, napi_value object) {
  auto request = read_request(env, object);
  if (!request) return std::move(request).error();
  auto params = validate_rebuild_params(*request);
  if (!params) return BoundaryError::from_status(params.error());
  return std::move(*params);
}
using Params = boundary::Arg<read_params>;

Result<std::unique_ptr<DiskAnnIndex>> rebuild(Params params) {
  RebuildTask task(std::move(*params));
  return task.run(durable::posix_file_system());
}

// A promise of the new instance; the rebuild and the opening of its result
// run on a worker of the host.
auto rebuild_async(Params params) {
  return boundary::async_work(
      [task = std::make_shared<RebuildTask>(std::move(*params))] {
        return task->run(durable::posix_file_system());
      });
}

const boundary::ClassMembers kRebuildMembers{
    boundary::ClassSpec::of<DiskAnnIndex>()
        .static_method<rebuild>("rebuildFromExisting")
        .static_method<rebuild_async>("rebuildFromExistingAsync")};

}  // namespace
}  // namespace tavrin::vector
