// JavaScript class NativeEntityIdMapper: converts and delegates to
// EntityIdMapperClass.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/convert_napi.h"
#include "boundary/frame_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "id_mapping/entity/entity_id_mapper_class.h"

TAVRIN_DECLARE_CLASS(tavrin::id_mapping::EntityIdMapperClass,
                     "NativeEntityIdMapper", "NativeEntityIdMapper");

namespace tavrin::id_mapping {
namespace {

using boundary::Call;
using boundary::Expected;
using Mapper = EntityIdMapperClass;

Expected<std::vector<std::string>> read_strings(napi_env env, napi_value v) {
  return boundary::read_array(env, v, boundary::read_well_formed_string);
}

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  std::optional<std::string> text;
  napi_valuetype kind = boundary::kind_of(env, call.arg_value(0));
  if (kind != napi_undefined && kind != napi_null)
    text = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  auto space = call.value(entity_id_mapper_id_space(text));
  if (!space) return call.throw_error();
  return call.attach(std::make_unique<Mapper>(*space));
}

napi_value clear(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  m->clear();
  return call.finish_undefined();
}

napi_value get_int(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::string uuid = call.arg(0, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish(m->get_int(uuid), boundary::js_optional_u32);
}

napi_value get_int_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::string uuid = call.arg(0, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  std::optional<uint64_t> v = m->get_int_big(uuid);
  return call.finish(boundary::js_optional_u64(env, v));
}

napi_value get_or_assign(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::string uuid = call.arg(0, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish(m->get_or_assign(uuid), boundary::js_u32);
}

napi_value get_or_assign_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::string uuid = call.arg(0, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish(m->get_or_assign_big(uuid), boundary::js_bigint_u64);
}

napi_value get_stats(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  EntityIdMapperStats s = m->get_stats();
  boundary::ObjectWriter w(env);
  w.set("mappings", boundary::js_u32(env, s.mappings))
      .set("nextId", boundary::js_u32(env, s.next_id))
      .set("dirty", boundary::js_bool(env, s.dirty))
      .set("memoryEstimate", boundary::js_u32(env, s.memory_estimate))
      .set("idSpace", boundary::js_string(env, s.id_space))
      .set("mappingsBig", boundary::js_bigint_u64(env, s.mappings_big))
      .set("nextIdBig", boundary::js_bigint_u64(env, s.next_id_big))
      .set("memoryEstimateBig",
           boundary::js_bigint_u64(env, s.memory_estimate_big));
  return call.finish(w.finish());
}

napi_value get_uuid(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  uint32_t id = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(m->get_uuid(id), boundary::js_optional_string);
}

// A BigInt entity int: the sign is refused, higher words ignored.
Expected<uint64_t> read_entity_int(napi_env env, napi_value value) {
  auto big = boundary::read_bigint_word(env, value);
  if (!big) return std::move(big).error();
  auto id = entity_int_from_bigint(big->negative, big->low);
  if (!id) return boundary::BoundaryError::from_status(id.error());
  return *id;
}

napi_value get_uuid_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  uint64_t id = call.arg(0, read_entity_int);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_optional_string(env, m->get_uuid_big(id)));
}

napi_value has(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::string uuid = call.arg(0, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, m->has(uuid)));
}

napi_value id_space(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, m->id_space()));
}

napi_value ints_to_uuids(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  auto ids = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_u32);
  });
  if (call.failed()) return call.throw_error();
  return call.finish(m->ints_to_uuids(ids), boundary::js_string_array);
}

napi_value ints_to_uuids_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  // The whole array is converted before any sign is looked at.
  auto words = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_bigint_word);
  });
  if (call.failed()) return call.throw_error();
  std::vector<uint64_t> ids;
  ids.reserve(words.size());
  for (const BigIntWord& w : words) {
    auto id = call.value(entity_int_from_bigint(w.negative, w.low));
    if (!id) return call.throw_error();
    ids.push_back(*id);
  }
  return call.finish(boundary::js_string_array(env, m->ints_to_uuids_big(ids)));
}

napi_value is_dirty(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, m->is_dirty()));
}

napi_value load_from_json(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::string json = call.arg(0, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish_status(m->load_from_json(json));
}

napi_value mapper_batch_counters(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::batch_counters_to_js(env, m->mapper_batch_counters()));
}

napi_value mapper_get_int_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Mapper* m = call.receiver<Mapper>();
  std::vector<std::string> uuids = call.arg(0, read_strings);
  bool mint = call.arg(1, boundary::read_bool);
  if (call.failed()) return call.throw_error();
  return call.finish(m->mapper_get_int_batch(uuids, mint),
                     boundary::get_int_batch_result_to_js);
}

napi_value remove(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::string uuid = call.arg(0, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bool(env, m->remove(uuid)));
}

napi_value save_to_json(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, m->save_to_json()));
}

napi_value size(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(m->size(), boundary::js_u32);
}

napi_value size_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64(env, m->size_big()));
}

napi_value uuids_to_ints(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::vector<std::string> uuids = call.arg(0, read_strings);
  if (call.failed()) return call.throw_error();
  auto ints = call.value(m->uuids_to_ints(uuids));
  if (!ints) return call.throw_error();
  return call.finish(boundary::js_array(env, ints->size(), [&](size_t i) {
    return boundary::js_u32(env, (*ints)[i]);
  }));
}

napi_value uuids_to_ints_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::vector<std::string> uuids = call.arg(0, read_strings);
  if (call.failed()) return call.throw_error();
  auto ints = call.value(m->uuids_to_ints_big(uuids));
  if (!ints) return call.throw_error();
  return call.finish(boundary::js_array(env, ints->size(), [&](size_t i) {
    return boundary::js_bigint_u64(env, (*ints)[i]);
  }));
}

const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Mapper>()
        .constructor<construct>()
        .method<clear>("clear")
        .method<get_int>("getInt")
        .method<get_int_big>("getIntBig")
        .method<get_or_assign>("getOrAssign")
        .method<get_or_assign_big>("getOrAssignBig")
        .method<get_stats>("getStats")
        .method<get_uuid>("getUuid")
        .method<get_uuid_big>("getUuidBig")
        .method<has>("has")
        .method<id_space>("idSpace")
        .method<ints_to_uuids>("intsToUuids")
        .method<ints_to_uuids_big>("intsToUuidsBig")
        .method<is_dirty>("isDirty")
        .method<load_from_json>("loadFromJson")
        .method<mapper_batch_counters>("mapperBatchCounters")
        .method<mapper_get_int_batch>("mapperGetIntBatch")
        .method<remove>("remove")
        .method<save_to_json>("saveToJson")
        .getter<size>("size")
        .method<size_big>("sizeBig")
        .method<uuids_to_ints>("uuidsToInts")
        .method<uuids_to_ints_big>("uuidsToIntsBig")};

}  // namespace
}  // namespace tavrin::id_mapping
