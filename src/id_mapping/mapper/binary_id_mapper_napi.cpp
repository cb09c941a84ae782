// JavaScript class NativeBinaryIdMapper: options, factories, lookups,
// minting and batches; converts and delegates to BinaryIdMapperClass. The
// generation and housekeeping members live in files of their own.
#include "id_mapping/mapper/binary_id_mapper_napi.h"

#include <memory>
#include <string>
#include <vector>

#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "durable/file_system.h"

namespace tavrin::id_mapping {
namespace binding {

using boundary::Call;
using boundary::Expected;
using Mapper = BinaryIdMapperClass;

Expected<napi_value> js_optional_uuid(napi_env env,
                                      const std::optional<UuidBytes>& uuid) {
  return uuid ? boundary::js_small_buffer_copy(env, uuid->data(),
                                                uuid->size())
              : boundary::js_null(env);
}

namespace {

Expected<BinaryIdMapperConfig> read_config(napi_env env, napi_value value) {
  BinaryIdMapperConfig c;
  boundary::OptionReader r(env, value, "BinaryIdMapperConfig");
  r.required("uuidToIntPath", &c.uuid_to_int_path, boundary::read_path)
      .required("intToUuidPath", &c.int_to_uuid_path, boundary::read_path)
      .optional("intToUuidSize", &c.int_to_uuid_size, boundary::read_bigint_word)
      .optional("uuidToIntSize", &c.uuid_to_int_size, boundary::read_bigint_word)
      .optional("bucketCapacity", &c.bucket_capacity, boundary::read_u32)
      .optional("maxGlobalDepth", &c.max_global_depth, boundary::read_u32)
      .optional("idSpace", &c.id_space, boundary::read_string);
  return r.finish(std::move(c));
}

using Factory = Result<std::unique_ptr<Mapper>> (*)(durable::FileSystem&,
                                                    BinaryIdMapperParams);

napi_value open_with(napi_env env, napi_callback_info info, Factory factory,
                     const char* name) {
  Call call(env, info, 1);
  BinaryIdMapperConfig config = call.arg(0, read_config);
  if (call.failed()) return call.throw_error();
  auto params = call.value(binary_id_mapper_params(config));
  if (!params) return call.throw_error();
  auto mapper =
      call.value(factory(durable::posix_file_system(), std::move(*params)));
  if (!mapper) return call.throw_error();
  return call.finish(boundary::wrap_in_new_instance(env, call.self(), name,
                                                    std::move(*mapper)));
}

napi_value construct(napi_env env, napi_callback_info) {
  return boundary::refuse_construction(
      env, kBinaryIdMapperConstructorRefusal.data());
}

napi_value create(napi_env env, napi_callback_info info) {
  return open_with(env, info, &Mapper::create, "create");
}

napi_value open_existing(napi_env env, napi_callback_info info) {
  return open_with(env, info, &Mapper::open_existing, "openExisting");
}

napi_value id_space(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_string(env, m->id_space()));
}

napi_value paths(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  const std::string* both[] = {&m->uuid_to_int_path(), &m->int_to_uuid_path()};
  return call.finish(boundary::js_array(
      env, 2, [&](size_t i) { return boundary::js_string(env, *both[i]); }));
}

napi_value flush(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish_status(m->flush());
}

napi_value set_log_durability(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  std::string mode = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish_status(m->set_log_durability(mode));
}

// ---- Lookups, minting, removal

// A member over one UUID Buffer: `op(mapper, bytes)` gives a Result whose
// value `write` converts.
template <class Op, class Write>
napi_value with_uuid(napi_env env, napi_callback_info info, Op op,
                     Write write) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  boundary::BufferView uuid = call.arg(0, boundary::read_buffer);
  if (call.failed()) return call.throw_error();
  return call.finish(op(*m, uuid.span()), write);
}

napi_value get_int(napi_env env, napi_callback_info info) {
  return with_uuid(
      env, info, [](Mapper& m, auto uuid) { return m.get_int(uuid); },
      boundary::js_optional_u32);
}

napi_value get_int_big(napi_env env, napi_callback_info info) {
  return with_uuid(
      env, info, [](Mapper& m, auto uuid) { return m.get_int_big(uuid); },
      boundary::js_optional_u64);
}

napi_value get_or_assign(napi_env env, napi_callback_info info) {
  return with_uuid(
      env, info, [](Mapper& m, auto uuid) { return m.get_or_assign(uuid); },
      boundary::js_u32);
}

napi_value get_or_assign_big(napi_env env, napi_callback_info info) {
  return with_uuid(
      env, info, [](Mapper& m, auto uuid) { return m.get_or_assign_big(uuid); },
      boundary::js_bigint_u64);
}

napi_value remove(napi_env env, napi_callback_info info) {
  return with_uuid(
      env, info, [](Mapper& m, auto uuid) { return m.remove(uuid); },
      boundary::js_bool);
}

napi_value get_uuid(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  uint32_t i = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(m->get_uuid(i), js_optional_uuid);
}

napi_value get_uuid_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  BigIntArg i = call.arg(0, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish(m->get_uuid_big(i), js_optional_uuid);
}

// A member without arguments whose Result `op` gives a u32 number.
template <class Op>
napi_value u32_member(napi_env env, napi_callback_info info, Op op) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(op(*m), boundary::js_u32);
}

// A member without arguments that gives a u64 as a BigInt.
template <class Op>
napi_value u64_member(napi_env env, napi_callback_info info, Op op) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_bigint_u64(env, op(*m)));
}

napi_value size(napi_env env, napi_callback_info info) {
  return u32_member(env, info, [](Mapper& m) { return m.size(); });
}

napi_value size_big(napi_env env, napi_callback_info info) {
  return u64_member(env, info, [](Mapper& m) { return m.size_big(); });
}

napi_value next_int(napi_env env, napi_callback_info info) {
  return u32_member(env, info, [](Mapper& m) { return m.next_int(); });
}

napi_value next_int_big(napi_env env, napi_callback_info info) {
  return u64_member(env, info, [](Mapper& m) { return m.next_int_big(); });
}

napi_value get_all_int_ids(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  auto ints = call.value(m->get_all_int_ids());
  if (!ints) return call.throw_error();
  // One bulk copy into JavaScript rather than one host call per int.
  std::vector<double> values(ints->begin(), ints->end());
  return call.finish(boundary::js_f64_array(env, values));
}

napi_value ints_to_uuids_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Mapper* m = call.receiver<Mapper>();
  auto ints = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_bigint_word);
  });
  if (call.failed()) return call.throw_error();
  auto uuids = call.value(m->ints_to_uuids_big(ints));
  if (!uuids) return call.throw_error();
  return call.finish(boundary::js_array(env, uuids->size(), [&](size_t i) {
    return js_optional_uuid(env, (*uuids)[i]);
  }));
}

napi_value mapper_get_int_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Mapper* m = call.receiver<Mapper>();
  auto uuids = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_string);
  });
  bool mint = call.arg(1, boundary::read_bool);
  if (call.failed()) return call.throw_error();
  return call.finish(m->mapper_get_int_batch(uuids, mint),
                     boundary::get_int_batch_result_to_js);
}

napi_value mapper_batch_counters(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Mapper* m = call.receiver<Mapper>();
  if (call.failed()) return call.throw_error();
  return call.finish(
      boundary::batch_counters_to_js(env, m->mapper_batch_counters()));
}

const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Mapper>()
        .constructor<construct>()
        .static_method<create>("create")
        .method<current_generation>("currentGeneration")
        .method<diagnostics>("diagnostics")
        .method<flush>("flush")
        .method<get_all_int_ids>("getAllIntIds")
        .method<get_int>("getInt")
        .method<get_int_at_generation>("getIntAtGeneration")
        .method<get_int_at_generation_big>("getIntAtGenerationBig")
        .method<get_int_big>("getIntBig")
        .method<get_or_assign>("getOrAssign")
        .method<get_or_assign_big>("getOrAssignBig")
        .method<get_uuid>("getUuid")
        .method<get_uuid_at_generation>("getUuidAtGeneration")
        .method<get_uuid_at_generation_big>("getUuidAtGenerationBig")
        .method<get_uuid_big>("getUuidBig")
        .method<id_space>("idSpace")
        .method<ints_to_uuids_big>("intsToUuidsBig")
        .method<iterator>("iterator")
        .method<maintain>("maintain")
        .method<maintenance_status>("maintenanceStatus")
        .method<mapper_batch_counters>("mapperBatchCounters")
        .method<mapper_get_int_batch>("mapperGetIntBatch")
        .method<min_pinned_generation>("minPinnedGeneration")
        .method<next_int>("nextInt")
        .method<next_int_big>("nextIntBig")
        .static_method<open_existing>("openExisting")
        .method<paths>("paths")
        .method<pin>("pin")
        .method<remove>("remove")
        .method<set_log_durability>("setLogDurability")
        .method<size>("size")
        .method<size_big>("sizeBig")
        .method<trim_arenas>("trimArenas")};

}  // namespace
}  // namespace binding
}  // namespace tavrin::id_mapping
