// JavaScript class NativeColumnStore: converts and delegates to ColumnStore
// and its reads. Field names that the store keeps as keys are refused when
// they are not well-formed UTF-16 (WellFormedString).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "column_store/batch_lanes.h"
#include "column_store/column_store.h"
#include "column_store/column_store_napi.h"
#include "column_store/distinct_values.h"
#include "column_store/scalars_for_ids.h"
#include "column_store/sorted_reads.h"
#include "column_store/value_reads.h"
#include "durable/file_system.h"

namespace tavrin::column_store {
namespace {

using boundary::Arg;
using boundary::BoundaryError;
using boundary::BufferView;
using boundary::Expected;
using boundary::WellFormedString;
using Store = ColumnStore;

// ---- Arguments ------------------------------------------------------------

// An entity int as a BigInt, strictly: negative or wider than 64 bits is
// refused with the method's name in front.
template <const std::string_view& Method>
Expected<uint64_t> read_entity_int(napi_env env, napi_value value) {
  // The sign is tested before the width, so a negative value that is also wider than 64 bits gets
  // the non-negative message. `low` is the whole value only after both tests: 2^64 - 1 passes,
  // while 2^64 needs a second word and is refused.
  auto big = boundary::read_bigint_word(env, value);
  if (!big) return std::move(big).error();
  if (big->negative)
    return BoundaryError::generic(std::string(Method) +
                                  ": entity int id must be non-negative");
  if (!big->single_word)
    return BoundaryError::generic(std::string(Method) +
                                  ": entity int id exceeds u64 range");
  return big->low;
}
// The method name is a reference template argument, so it must name an object with static storage.
// That is why the names below are namespace-scope constants and not literals at the place of use.
template <const std::string_view& Method>
using EntityInt = Arg<read_entity_int<Method>>;

constexpr std::string_view kAddFloat = "addFloat";
constexpr std::string_view kAddString = "addString";
constexpr std::string_view kAddNumeric = "addNumeric";
constexpr std::string_view kDeleteEntity = "deleteEntity";
constexpr std::string_view kScalarsForIds = "scalarsForIds";

Expected<std::vector<uint64_t>> read_scalar_ids(napi_env env,
                                                napi_value value) {
  return boundary::read_array(env, value, read_entity_int<kScalarsForIds>);
}

Expected<std::vector<std::string>> read_fields(napi_env env,
                                              napi_value value) {
  return boundary::read_array(env, value, boundary::read_well_formed_string);
}

// Zero and values below the stored watermark get no special treatment here. set_watermark keeps
// the larger of the two, so after 9 a call with 5 leaves 9 in place.
Expected<uint64_t> read_generation(napi_env env, napi_value value) {
  return boundary::U64Strict{"setWatermark: generation must be non-negative",
                             "setWatermark: generation exceeds u64 range"}(
      env, value);
}

Expected<uint8_t> read_tag(napi_env env, napi_value value) {
  auto tag = boundary::read_u32(env, value);
  if (!tag) return std::move(tag).error();
  // The range is tested before the cast, which would otherwise wrap: 255 passes, while 256 would
  // become tag 0.
  if (*tag > UINT8_MAX)
    return BoundaryError::generic("Failed to convert u32 to u8");
  return static_cast<uint8_t>(*tag);
}

// One lane of columnAddValuesBatch as JavaScript passes it.
struct LaneArgs {
  std::string field;
  std::string kind;
  BufferView entity_ints;
  // Neither values nor strings is demanded at this stage: a lane with both or with neither still
  // converts, and add_values_batch receives it as it came.
  std::optional<BufferView> values;
  std::optional<boundary::TextList> strings;
};

Expected<LaneArgs> read_lane(napi_env env, napi_value value) {
  LaneArgs lane;
  boundary::OptionReader r(env, value, "ColumnValueLaneJs");
  // The reader stores each property through a pointer into `lane`, so finish, which moves `lane`
  // out, has to come last. The field name and the texts must be well-formed because they become
  // stored data; the kind only selects a column type and uses the plain string reader.
  r.required("field", &lane.field, boundary::read_well_formed_string)
      .required("kind", &lane.kind, boundary::read_string)
      .required("entityInts", &lane.entity_ints, boundary::read_buffer)
      .optional("values", &lane.values, boundary::read_buffer)
      .optional("strings", &lane.strings,
                boundary::read_well_formed_text_list);
  return r.finish(std::move(lane));
}

// Every lane is converted before any is checked.
Expected<std::vector<LaneArgs>> read_lanes(napi_env env, napi_value value) {
  return boundary::read_array(env, value, read_lane);
}

// ---- Results --------------------------------------------------------------

Expected<napi_value> batch_outcome_to_js(napi_env env, const BatchOutcome& o) {
  auto per_lane = boundary::js_array(env, o.per_lane.size(), [&](size_t i) {
    const LaneOutcome& lane = o.per_lane[i];
    return boundary::ObjectWriter(env)
        .set("field", boundary::js_string(env, lane.field))
        .set("kind", boundary::js_string(env, kind_text(lane.kind)))
        .set("accepted", boundary::js_u32(env, lane.accepted))
        .finish();
  });
  // The counts are 32-bit and fit a JavaScript number exactly. The generation is 64-bit and goes
  // out as a BigInt, since a number loses integer precision above 2^53.
  return boundary::ObjectWriter(env)
      .set("lanes", boundary::js_u32(env, o.lanes))
      .set("accepted", boundary::js_u32(env, o.accepted))
      .set("perLane", std::move(per_lane))
      .set("generation", boundary::js_bigint_u64(env, o.generation))
      .finish();
}

Expected<napi_value> counters_to_js(napi_env env, const BatchCounters& c) {
  return boundary::batch_counters_to_js(env, c);
}

// An id set as an id-set Buffer, serialised straight into it.
Expected<napi_value> id_set_to_js(napi_env env, const codecs::PostingList& set) {
  // The buffer is allocated at exactly serialized_size() bytes, so that function and
  // serialize_into must agree on the length. When no data pointer was set, nothing is written, and
  // the buffer or the error goes back as it is.
  uint8_t* data = nullptr;
  auto buffer = boundary::js_new_buffer(env, set.serialized_size(), &data);
  if (buffer && data != nullptr) set.serialize_into(data);
  return buffer;
}

// The entity ints of a read, handed over without a copy.
std::vector<uint64_t> take_entities(SortedTopK&& result) {
  // The visitor is generic because the value type differs between the alternatives; each of them
  // must have an `entities` member that converts to the one return type. The values are dropped
  // with the consumed result, so a caller that needs both must not come through here.
  return std::visit([](auto&& r) { return std::move(r.entities); },
                    std::move(result));
}

// ---- Methods --------------------------------------------------------------

Result<BatchOutcome> add_values_batch_js(Store& store,
                                         Arg<read_lanes> lanes_arg) {
  // The lanes built below hold spans into these arguments and copy no row data. `lanes_arg` owns
  // the converted arguments until this function returns, which covers the whole add_values_batch
  // call; keeping a lane longer would leave its spans dangling.
  const std::vector<LaneArgs>& args = *lanes_arg;
  std::vector<ColumnLane> lanes;
  lanes.reserve(args.size());
  for (const LaneArgs& a : args) {
    ColumnLane lane{a.field, a.kind, a.entity_ints.span(), std::nullopt,
                    std::nullopt};
    // An absent property stays nullopt, which keeps it distinct from a buffer or list that is
    // present but empty.
    if (a.values) lane.values = a.values->span();
    if (a.strings) lane.strings = std::span<const std::string_view>(a.strings->texts);
    lanes.push_back(std::move(lane));
  }
  return add_values_batch(store, lanes);
}

Result<std::optional<LargeBytes>> flush_tail_buffer(Store& store,
                                                    WellFormedString field,
                                                    Arg<read_tag> tag,
                                                    uint32_t /*unused*/) {
  // After a successful flush the drained rows are no longer in the tail, and reads miss them until
  // the returned bytes are loaded as a segment. The host must therefore hold on to the bytes;
  // nullopt means there was nothing to drain.
  return store.flush_tail_buffer(*field, *tag);
}

Status load_from_path(Store& store, WellFormedString field,
                      std::string_view segment_id, boundary::Path path) {
  // Replacement goes by the text of the segment id and not by its number, so a host should spell
  // an id the same way each time: "7" and "07" parse to the same value but are different texts.
  return store.load_segment_from_path(durable::posix_file_system(), *field,
                                      segment_id, *path);
}

std::vector<uint64_t> sort_top_k(const Store& store, WellFormedString field,
                                 std::string_view order, uint32_t k) {
  // With a default CandidateSet there is no bitmap to parse and so no refusal to report, which is
  // why this returns a plain vector where the filtered variants return a Result.
  return take_entities(
      sorted_top_k(store, *field, is_descending(order), k, CandidateSet()));
}

template <const std::string_view& Method>
Result<SortedTopK> filtered(const Store& store, std::string_view field,
                            BufferView candidates, std::string_view order,
                            uint32_t k) {
  // The bitmap is parsed before the store is read, so a malformed one ends the call without
  // touching the field's caches. The result keeps its values here; one caller strips them and the
  // other renders them.
  auto bitmap = parse_candidate_bitmap(candidates.span(), Method);
  if (!bitmap) return bitmap.error();
  return sorted_top_k(store, field, is_descending(order), k, *bitmap);
}

constexpr std::string_view kFilteredSortTopK = "filteredSortTopK";
constexpr std::string_view kFilteredWithValues = "filteredSortTopKWithValues";
constexpr std::string_view kFieldPresence = "fieldPresence";

Result<std::vector<uint64_t>> filtered_sort_top_k(const Store& store,
                                                  WellFormedString field,
                                                  BufferView candidates,
                                                  std::string_view order,
                                                  uint32_t k) {
  auto r = filtered<kFilteredSortTopK>(store, *field, candidates, order, k);
  if (!r) return r.error();
  // The error test has to come first, as value() is taken by move and `r` is spent afterwards.
  return take_entities(std::move(r).value());
}

Result<std::string> filtered_with_values(const Store& store,
                                         WellFormedString field,
                                         BufferView candidates,
                                         std::string_view order, uint32_t k) {
  auto r = filtered<kFilteredWithValues>(store, *field, candidates, order, k);
  if (!r) return r.error();
  // Entities and values leave together as one JSON text, so no JavaScript object is built for each
  // row.
  return top_k_json(*r);
}

Result<codecs::PostingList> field_presence_js(const Store& store,
                                           WellFormedString field,
                                           BufferView candidates) {
  auto bitmap = parse_candidate_bitmap(candidates.span(), kFieldPresence);
  if (!bitmap) return bitmap.error();
  return field_presence(store, *field, *bitmap);
}

std::unique_ptr<Store> construct() { return std::make_unique<Store>(); }

// The class table: each entry pairs a callable with its JavaScript name, and a second template
// argument, where given, converts the result. The parameter types select the argument conversions
// and their order is the JavaScript argument order, so reordering a lambda's parameters changes
// the public signature.
const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Store>()
        .constructor<construct>()
        .method<[](Store& s, WellFormedString field, double value,
                   EntityInt<kAddFloat> entity) {
          // JavaScript passes the value before the entity, while the store takes the entity first.
          // A double and a u64 convert into each other implicitly, so swapping these two arguments
          // would still compile and store wrong rows.
          s.append_float(*field, *entity, value);
        }>("addFloat")
        .method<[](Store& s, WellFormedString field,
                   const WellFormedString& value,
                   EntityInt<kAddString> entity) {
          s.append_string(*field, *entity, *value);
        }>("addString")
        .method<[](Store& s, WellFormedString field, int64_t value,
                   EntityInt<kAddNumeric> entity) {
          // The same swap as in addFloat, and again the compiler would accept the wrong order,
          // since int64_t and uint64_t convert silently.
          s.append_numeric(*field, *entity, value);
        }>("addNumeric")
        .method<[](Store& s, WellFormedString field,
                   EntityInt<kDeleteEntity> entity) {
          s.delete_entity(*field, *entity);
        }>("deleteEntity")
        .method<[](const Store& s, WellFormedString field) {
          return s.has_field(*field);
        }>("hasField")
        .method<[](const Store& s, WellFormedString field) {
          return s.tail_buffer_size(*field);
        }>("tailBufferSize")
        .method<&Store::watermark>("watermark")
        .method<[](Store& s, Arg<read_generation> generation) {
          s.set_watermark(*generation);
        }>("setWatermark")
        .method<&Store::generation>("currentGeneration")
        .method<[](const Store& s) -> const BatchCounters& {
          // batch_counters has a const and a non-const overload, so its bare address would be
          // ambiguous; the const parameter picks one. The spelled-out return type keeps this a
          // reference, where a deduced type would ask for a copy.
          return s.batch_counters();
        }, counters_to_js>("columnBatchCounters")
        .method<add_values_batch_js, batch_outcome_to_js>(
            "columnAddValuesBatch")
        .method<[](const Store& s, WellFormedString field) {
          return s.revived_pairs(*field);
        }>("revivedPairs")
        .method<[](Store& s, WellFormedString field, BufferView records) {
          // The number returned counts the skipped records, not the applied ones. A 48-byte buffer
          // holds three records; if one of them names a tombstoned entity the result is 1. A
          // 40-byte buffer is refused whole.
          return s.restore_revived(*field, records.span());
        }>("restoreRevived")
        .method<flush_tail_buffer>("flushTailBuffer")
        .method<load_from_path>("loadSegmentFromPath")
        .method<[](Store& s, WellFormedString field,
                   std::string_view segment_id, BufferView bytes) {
          // The span only needs to last for the call: the store loads a copy, so the caller may
          // reuse its Buffer afterwards.
          return s.load_segment_from_buffer(*field, segment_id, bytes.span());
        }>("loadSegmentFromBuffer")
        .method<[](const Store& s, Arg<read_fields> fields,
                   Arg<read_scalar_ids> ids) {
          return scalars_for_ids(s, *fields, *ids);
        }>("scalarsForIds")
        .method<sort_top_k>("sortTopK")
        .method<filtered_sort_top_k>("filteredSortTopK")
        .method<filtered_with_values>("filteredSortTopKWithValues")
        .method<field_presence_js, id_set_to_js>("fieldPresence")
        .method<[](const Store& s, WellFormedString field, double value) {
          // The filter and range reads have one method per value kind, so the caller names the
          // kind by the method it picks. Each yields a posting list, which needs id_set_to_js to
          // become a Buffer.
          return filter_float(s, *field, value);
        }, id_set_to_js>("filterFloat")
        .method<[](const Store& s, WellFormedString field,
                   const WellFormedString& value) {
          return filter_string(s, *field, *value);
        }, id_set_to_js>("filterString")
        .method<[](const Store& s, WellFormedString field, int64_t value) {
          return filter_numeric(s, *field, value);
        }, id_set_to_js>("filterNumeric")
        .method<[](const Store& s, WellFormedString field, double min,
                   double max) {
          // The bounds are passed on as given; min and max are not compared here, so the meaning
          // of a reversed pair belongs to range_float.
          return range_float(s, *field, min, max);
        }, id_set_to_js>("rangeQueryFloat")
        .method<[](const Store& s, WellFormedString field,
                   const WellFormedString& min, const WellFormedString& max) {
          return range_string(s, *field, *min, *max);
        }, id_set_to_js>("rangeQueryString")
        .method<[](const Store& s, WellFormedString field, int64_t min,
                   int64_t max) {
          return range_numeric(s, *field, min, max);
        }, id_set_to_js>("rangeQueryNumeric")
        .method<[](const Store& s, WellFormedString field) {
          return distinct_values(s, *field);
        }>("distinctValues")};

}  // namespace
}  // namespace tavrin::column_store
