// JavaScript classes NativeBinaryIdMapper (converts and delegates to
// BinaryIdMapperClass), NativeBinaryIdMapperPin and NativeBinaryIdMapperIter;
// the last two have no constructor: instances come from pin() and
// iterator() only.
#include "id_mapping/mapper/binary_id_mapper_napi.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/path_napi.h"
#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "durable/file_system.h"
#include "id_mapping/mapper/binary_id_mapper_iter.h"

// Declared at global scope with fully qualified names, ahead of the registrations at the end that
// use these types.
TAVRIN_DECLARE_CLASS(tavrin::id_mapping::MapperPin, "NativeBinaryIdMapperPin",
                     "NativeBinaryIdMapperPin");
TAVRIN_DECLARE_CLASS(tavrin::id_mapping::BinaryIdMapperIter,
                     "NativeBinaryIdMapperIter", "NativeBinaryIdMapperIter");

namespace tavrin::id_mapping {
namespace {

using boundary::Arg;
using boundary::Expected;
using BinaryMapper = BinaryIdMapperClass;
using Iter = BinaryIdMapperIter;

// Reads the options object into a config without judging the values: a negative size is stored
// with its sign and refused later by binary_id_mapper_params. Optional fields that are absent stay
// nullopt, which is what lets the defaults apply there.
Expected<BinaryIdMapperConfig> read_config(napi_env env, napi_value value) {
  BinaryIdMapperConfig c;
  boundary::OptionReader r(env, value, "BinaryIdMapperConfig");
  // The reader is given pointers into c, so c must stay in place until finish() takes it.
  r.required("uuidToIntPath", &c.uuid_to_int_path, boundary::read_path)
      .required("intToUuidPath", &c.int_to_uuid_path, boundary::read_path)
      .optional("intToUuidSize", &c.int_to_uuid_size,
                boundary::read_bigint_word)
      .optional("uuidToIntSize", &c.uuid_to_int_size,
                boundary::read_bigint_word)
      .optional("bucketCapacity", &c.bucket_capacity, boundary::read_u32)
      .optional("maxGlobalDepth", &c.max_global_depth, boundary::read_u32)
      .optional("idSpace", &c.id_space, boundary::read_string);
  return r.finish(std::move(c));
}

using Factory = Result<std::unique_ptr<BinaryMapper>> (*)(durable::FileSystem&,
                                                          BinaryIdMapperParams);

// A static factory over the options object.
template <Factory kFactory>
Result<std::unique_ptr<BinaryMapper>> open_with(Arg<read_config> config) {
  // The options are checked in full before the factory runs, so a negative size or an unknown id
  // space fails before the file system is used.
  auto params = binary_id_mapper_params(*config);
  if (!params) return params.error();
  return kFactory(durable::posix_file_system(), std::move(*params));
}

// Returns copies in a fixed order, uuid_to_int first, so position is all that tells the two paths
// apart.
std::vector<std::string> paths(const BinaryMapper& m) {
  return {m.uuid_to_int_path(), m.int_to_uuid_path()};
}

// The passes run on the host's worker pool while JavaScript goes on using
// the mapper; the work holds its own reference, so they go on even if the
// JavaScript object is collected meanwhile.
auto maintain(BinaryMapper& m, uint32_t budget_ms, std::optional<bool> force) {
  // The accessor returns a reference, but the init-capture copies the shared_ptr, and that copy is
  // the work's own hold on the mapper. Capturing m instead would tie the work to an object that
  // may be gone when it runs. An omitted force counts as false.
  return boundary::async_work([mapper = m.mapper(),
                               budget = maintenance_budget(budget_ms),
                               force = force.value_or(false)] {
    return force ? mapper->maintain_forced(budget) : mapper->maintain(budget);
  });
}

// Lays the row out as a JavaScript object; it is named as the converter where diagnostics is
// registered below. In U64 with 5 live mappings, size reads 0 while sizeBig reads 5 as a BigInt,
// so scripts that serve both modes should use the BigInt fields.
Expected<napi_value> diagnostics_to_js(napi_env env,
                                       const BinaryIdMapperDiagnosticsRow& d) {
  boundary::ObjectWriter w(env);
  w.set("uuidSize", boundary::js_u32(env, d.uuid_size))
      .set("intSize", boundary::js_u32(env, d.int_size))
      .set("intToUuidEntrySize",
           boundary::js_u32(env, d.int_to_uuid_entry_size))
      .set("assignShards", boundary::js_u32(env, d.assign_shards))
      .set("size", boundary::js_u32(env, d.size))
      .set("nextInt", boundary::js_u32(env, d.next_int))
      .set("sizeBig", boundary::js_bigint_u64(env, d.size_big))
      .set("nextIntBig", boundary::js_bigint_u64(env, d.next_int_big))
      .set("idSpace", boundary::js_string(env, d.id_space));
  return w.finish();
}

// Binds the JavaScript names to the native methods. The quoted strings are what scripts call, so
// changing one breaks them even though the C++ still builds. The constructor entry only refuses,
// which leaves create and openExisting as the ways to obtain a mapper from script.
const boundary::ClassRegistration kBinaryMapperClass{
    boundary::ClassSpec::of<BinaryMapper>()
        .constructor<
            boundary::refused_constructor<kBinaryIdMapperConstructorRefusal>>()
        .static_method<open_with<&BinaryMapper::create>>("create")
        .method<&BinaryMapper::current_generation>("currentGeneration")
        .method<&BinaryMapper::diagnostics, diagnostics_to_js>("diagnostics")
        .method<&BinaryMapper::flush>("flush")
        .method<&BinaryMapper::get_all_int_ids>("getAllIntIds")
        .method<&BinaryMapper::get_int>("getInt")
        .method<&BinaryMapper::get_int_at_generation>("getIntAtGeneration")
        .method<&BinaryMapper::get_int_at_generation_big>(
            "getIntAtGenerationBig")
        .method<&BinaryMapper::get_int_big>("getIntBig")
        .method<&BinaryMapper::get_or_assign>("getOrAssign")
        .method<&BinaryMapper::get_or_assign_big>("getOrAssignBig")
        .method<&BinaryMapper::get_uuid>("getUuid")
        .method<&BinaryMapper::get_uuid_at_generation>("getUuidAtGeneration")
        .method<&BinaryMapper::get_uuid_at_generation_big>(
            "getUuidAtGenerationBig")
        .method<&BinaryMapper::get_uuid_big>("getUuidBig")
        .method<&BinaryMapper::id_space>("idSpace")
        .method<&BinaryMapper::ints_to_uuids_big>("intsToUuidsBig")
        .method<[](BinaryMapper& m) {
          // The iterator takes its own share of the mapper and fixes its end at this moment. If
          // the next int is 10 now, the walk covers 0 to 9, and an int minted afterwards is not
          // visited.
          return std::make_unique<Iter>(m.mapper());
        }>("iterator")
        .method<maintain>("maintain")
        .method<&BinaryMapper::maintenance_status>("maintenanceStatus")
        .method<&BinaryMapper::mapper_batch_counters>("mapperBatchCounters")
        .method<&BinaryMapper::mapper_get_int_batch>("mapperGetIntBatch")
        .method<&BinaryMapper::min_pinned_generation>("minPinnedGeneration")
        .method<&BinaryMapper::next_int>("nextInt")
        .method<&BinaryMapper::next_int_big>("nextIntBig")
        .static_method<open_with<&BinaryMapper::open_existing>>("openExisting")
        .method<paths>("paths")
        // A failed instance creation drops the pin, which unpins both stores.
        .method<&BinaryMapper::pin>("pin")
        .method<&BinaryMapper::remove>("remove")
        .method<&BinaryMapper::set_log_durability>("setLogDurability")
        .method<&BinaryMapper::size>("size")
        .method<&BinaryMapper::size_big>("sizeBig")
        .method<&BinaryMapper::trim_arenas>("trimArenas")};

// The native held() appears to scripts as isHeld; the other two names are the same on both sides.
const boundary::ClassRegistration kPinClass{
    boundary::ClassSpec::of<MapperPin>()
        .method<&MapperPin::generation>("generation")
        .method<&MapperPin::held>("isHeld")
        .method<&MapperPin::release>("release")};

// An empty batch does not mean the end. With a range end of 10 and batches of 4, the windows are 0
// to 3, 4 to 7 and 8 to 9; if 4 to 7 were all removed, the second call yields an empty list while
// isDone is still false. Loops should stop on isDone or on the missing result, not on an empty
// list.
const boundary::ClassRegistration kIterClass{
    boundary::ClassSpec::of<Iter>()
        .method<&Iter::cursor>("cursor")
        .method<&Iter::done>("isDone")
        .method<&Iter::next_batch>("nextBatch")
        .method<&Iter::range_end>("rangeEnd")};

}  // namespace
}  // namespace tavrin::id_mapping
