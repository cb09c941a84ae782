// JavaScript class NativeEntityIdMapper: converts and delegates to
// EntityIdMapperClass. UUID texts become keys, so a lone surrogate is
// refused (WellFormedString).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "id_mapping/entity/entity_id_mapper_class.h"

// Binds each JavaScript member to one call on the native mapper. Argument readers first turn
// JavaScript values into C++ ones, then the bound member or lambda runs, and its value or error
// goes back through the class registration at the end. Construction settles the id space before a
// mapper exists. The functions here keep no state of their own, so whatever lasts between calls
// lives in the mapper.
TAVRIN_DECLARE_CLASS(tavrin::id_mapping::EntityIdMapperClass,
                     "NativeEntityIdMapper", "NativeEntityIdMapper");

namespace tavrin::id_mapping {
namespace {

using boundary::Arg;
using boundary::Expected;
using boundary::WellFormedString;
using Mapper = EntityIdMapperClass;

// Yields the whole array as owned strings, so an element that fails conversion stops the call
// before the first int is minted. A ceiling refusal comes later, inside the mapper, and keeps the
// ints minted before it.
Expected<std::vector<std::string>> read_strings(napi_env env, napi_value v) {
  return boundary::read_array(env, v, boundary::read_well_formed_string);
}
using Uuids = Arg<read_strings>;

Result<std::unique_ptr<Mapper>> construct(std::optional<std::string> text) {
  auto space = entity_id_mapper_id_space(text);
  if (!space) return space.error();
  return std::make_unique<Mapper>(*space);
}

// A BigInt entity int: the sign is refused, higher words ignored.
Expected<uint64_t> read_entity_int(napi_env env, napi_value value) {
  // The sign travels apart from the low word and must be checked too: -(2^64) has a low word of 0
  // and would otherwise pass as the int 0.
  auto big = boundary::read_bigint_word(env, value);
  if (!big) return std::move(big).error();
  auto id = entity_int_from_bigint(big->negative, big->low);
  if (!id) return boundary::BoundaryError::from_status(id.error());
  return *id;
}

// The whole array is converted before any sign is looked at.
Result<std::vector<std::string>> ints_to_uuids_big(
    const Mapper& m, const std::vector<BigIntWord>& words) {
  std::vector<uint64_t> ids;
  ids.reserve(words.size());
  for (const BigIntWord& w : words) {
    // The first negative value in array order fails the call, and no lookup has run by then: [3n,
    // -1n, 7n] stops at the second element.
    auto id = entity_int_from_bigint(w.negative, w.low);
    if (!id) return id.error();
    ids.push_back(*id);
  }
  return m.ints_to_uuids_big(ids);
}

Expected<napi_value> stats_to_js(napi_env env, const EntityIdMapperStats& s) {
  boundary::ObjectWriter w(env);
  // Number and BigInt fields can differ once a cap applies. At 56 bytes per mapping,
  // memoryEstimate reaches its cap at 76,695,845 mappings, long before the mappings field does.
  w.set("mappings", boundary::js_u32(env, s.mappings))
      .set("nextId", boundary::js_u32(env, s.next_id))
      .set("dirty", boundary::js_bool(env, s.dirty))
      .set("memoryEstimate", boundary::js_u32(env, s.memory_estimate))
      .set("idSpace", boundary::js_string(env, s.id_space))
      .set("mappingsBig", boundary::js_bigint_u64(env, s.mappings_big))
      .set("nextIdBig", boundary::js_bigint_u64(env, s.next_id_big))
      .set("memoryEstimateBig",
           boundary::js_bigint_u64(env, s.memory_estimate_big));
  return w.finish();
}

// The lambdas exist to choose a reader through their parameter type and unwrap its value; members
// that need neither are bound by pointer.
const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Mapper>()
        .constructor<construct>()
        .method<&Mapper::clear>("clear")
        .method<[](const Mapper& m, WellFormedString uuid) {
          return m.get_int(*uuid);
        }>("getInt")
        .method<[](const Mapper& m, WellFormedString uuid) {
          return m.get_int_big(*uuid);
        }>("getIntBig")
        .method<[](Mapper& m, WellFormedString uuid) {
          return m.get_or_assign(*uuid);
        }>("getOrAssign")
        .method<[](Mapper& m, WellFormedString uuid) {
          return m.get_or_assign_big(*uuid);
        }>("getOrAssignBig")
        .method<&Mapper::get_stats, stats_to_js>("getStats")
        .method<&Mapper::get_uuid>("getUuid")
        .method<[](const Mapper& m, Arg<read_entity_int> id) {
          return m.get_uuid_big(*id);
        }>("getUuidBig")
        .method<[](const Mapper& m, WellFormedString uuid) {
          return m.has(*uuid);
        }>("has")
        .method<&Mapper::id_space>("idSpace")
        .method<&Mapper::ints_to_uuids>("intsToUuids")
        .method<ints_to_uuids_big>("intsToUuidsBig")
        .method<&Mapper::is_dirty>("isDirty")
        .method<[](Mapper& m, WellFormedString json) {
          // A successful load can change the id space chosen at construction: after a "u64"
          // document, a mapper built as "u32" refuses the number forms.
          return m.load_from_json(*json);
        }>("loadFromJson")
        .method<&Mapper::mapper_batch_counters>("mapperBatchCounters")
        .method<[](Mapper& m, Uuids uuids, bool mint) {
          return m.mapper_get_int_batch(*uuids, mint);
        }>("mapperGetIntBatch")
        .method<[](Mapper& m, WellFormedString uuid) {
          return m.remove(*uuid);
        }>("remove")
        .method<&Mapper::save_to_json>("saveToJson")
        .getter<&Mapper::size>("size")
        .method<&Mapper::size_big>("sizeBig")
        .method<[](Mapper& m, Uuids uuids) { return m.uuids_to_ints(*uuids); }>(
            "uuidsToInts")
        .method<[](Mapper& m, Uuids uuids) {
          return m.uuids_to_ints_big(*uuids);
        }>("uuidsToIntsBig")};

}  // namespace
}  // namespace tavrin::id_mapping
