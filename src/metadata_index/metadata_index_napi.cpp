// JavaScript class NativeMetadataIndex: construction, the shared engine and
// id mapper, counters, statistics, unindexed fields, the field registry,
// entity writes and extraction, filters and value reads, the id mapper
// passed through, the shadow generation, the replayed tail, probes and
// repairs, type statistics and the posted-verb tally. Converts and
// delegates to MetadataIndex.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "boundary/result_objects_napi.h"
#include "id_mapping/mapper/binary_id_mapper_napi.h"
#include "metadata_index/filter.h"
#include "metadata_index/lsm/lsm_engine_napi.h"
#include "metadata_index/metadata_index.h"
#include "metadata_index/metadata_index_class_napi.h"
#include "metadata_index/text_query.h"
#include "metadata_index/value_reads.h"

namespace tavrin::metadata_index {
namespace {

using boundary::Expected;
using boundary::js_number_from_u64;
using Index = MetadataIndex;
using Engine = lsm::LsmEngineHandle;

// Converter for results held as one run of characters with no separators, cut into elements of
// kWidth characters. With a width of 36, for instance, 72 characters make two elements. It is
// named as the second template argument of the registrations below that return a UuidTextList.
Expected<napi_value> uuid_text_array(napi_env env,
                                     const durable::UuidTextList& uuids) {
  return boundary::js_fixed_width_string_array(env, uuids.chars(),
                                               durable::UuidTextList::kWidth);
}

// UUIDs formatted into a JavaScript array as they arrive.
struct UuidTexts final : durable::UuidSink {
  // The array is tied to env, so a sink belongs to the native call that created it and must not be
  // kept beyond it.
  explicit UuidTexts(napi_env env)
      : array(env, durable::UuidTextList::kWidth) {}
  // Formats straight into the slot that next() hands out, so no temporary string is made for each
  // UUID. The fixed extent of 16 makes the compiler reject a span of another static size.
  void append(std::span<const uint8_t, 16> bytes) override {
    durable::format_uuid_to(bytes, array.next());
  }
  // Takes texts that are already formatted and laid end to end. The count comes from an integer
  // division, so the length has to be a whole multiple of kWidth: at a width of 36, 108 characters
  // count as three UUIDs, and a leftover part would not be counted.
  void append_texts(std::string_view texts) override {
    array.append(texts.data(), texts.size() / durable::UuidTextList::kWidth);
  }
  // Passes the announced number of UUIDs to the array ahead of the appends.
  void expect(size_t count) override { array.expect(count); }
  boundary::FixedWidthStringArray array;
};

// The texts go straight into the JavaScript array as the filter produces
// them, so this one is written by hand.
napi_value ids_for_filter(napi_env env, napi_callback_info info) {
  // Works on the raw callback arguments, so it repeats by hand the steps the other registrations
  // get from their signatures: read, check once, call, convert. The 4 matches the four arguments
  // read below.
  boundary::Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  std::string filter = call.arg(0, boundary::read_string);
  // This argument and the two after it accept null, which reaches the filter as an absent value
  // and so stays distinct from an empty text or a 0. The filter text itself is required.
  auto all_ids = call.arg(1, boundary::nullable(boundary::read_string));
  auto limit = call.arg(2, boundary::nullable(boundary::read_u32));
  auto offset = call.arg(3, boundary::nullable(boundary::read_u32));
  if (call.failed()) return call.throw_error();
  // Created only once the arguments have passed, so a bad call does not start an array.
  UuidTexts texts(env);
  Status st = get_ids_for_filter(*index, filter, all_ids, limit, offset, texts);
  // UUIDs may already have been appended when the filter fails. Returning here leaves the array
  // unfinished, and the caller gets the error instead of a partial list.
  if (!st.is_ok()) return call.finish_status(st);
  return call.finish(texts.array.finish());
}

// Lets JavaScript pass 32-bit ids while the index works with 64-bit ones. Each id is widened into
// a new vector, which cannot change its value and keeps the order. It backs intsToUuids, while
// intsToUuidsBig goes to the index directly.
std::vector<std::string> ints_to_uuids(const Index& index,
                                       const std::vector<uint32_t>& ints) {
  return index.ints_to_uuids(std::vector<uint64_t>(ints.begin(), ints.end()));
}

// Texts that become keys or UUIDs: a lone surrogate is refused.
using Key = boundary::WellFormedString;

// A namespace-scope object, so the class is described during static initialisation. Each entry
// ties a native callable to the quoted name JavaScript uses, and renaming one breaks its callers.
// Argument types come from the callable's signature; a second template argument replaces the
// default conversion of the result, which is how id_mapper_size serves both a saturating 32-bit
// method and a Big one. Entries go straight to the index or to callables in this namespace, not to
// the functions in the binding namespace, so a change to those does not alter the methods here.
const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Index>()
        .constructor<&Index::create>()
        // The shared engine and id mapper, counters and statistics.
        .method<[](Index& i, Engine& e) { return i.set_lsm_engine(e.engine); }>(
            "setLsmEngine")
        .method<[](Index& i, id_mapping::BinaryIdMapperClass& m) {
          // The argument is the JavaScript wrapper class, and the index is given the mapper
          // obtained from it, not the wrapper.
          return i.set_id_mapper(m.mapper());
        }>("setIdMapper")
        .method<[](Index&) { return true; }>("isLsmEnabled")
        .method<&Index::id_space_text>("idSpace")
        .method<&Index::current_generation>("currentGeneration")
        .method<&Index::field_generation>("fieldGeneration")
        .method<&Index::stats_json>("getStats")
        .method<&Index::clear>("clear")
        .method<&Index::unindexed_fields_json>("unindexedFields")
        .method<&Index::set_unindexed_fields>("setUnindexedFields")
        .method<&Index::unindexed_legacy_postings_json>(
            "unindexedLegacyPostings")
        // Field statistics and registry.
        .method<&Index::save_field_index>("saveFieldIndex")
        .method<[](Index& i, const Key& field, const Key& json) {
          // Key exists to check the incoming text. The star takes the checked text out, because
          // the index works with plain strings; the other lambdas with Key parameters do the same.
          return i.load_field_index(*field, *json);
        }>("loadFieldIndex")
        .method<&Index::save_field_registry>("saveFieldRegistry")
        .method<&Index::load_field_registry>("loadFieldRegistry")
        .method<&Index::mark_field_multi_value>("markFieldMultiValue")
        .method<&Index::filter_fields>("getFilterFields")
        .method<&Index::filter_values>("getFilterValues")
        // Entity writes and extraction.
        .method<[](Index& i, const Key& uuid, const Key& metadata,
                   const std::optional<BigIntWord>& generation) {
          // The generation is handed over still optional, so the index itself decides what a
          // missing one means.
          return i.add_to_index(*uuid, *metadata, generation);
        }>("addToIndex")
        .method<[](Index& i, const Key& uuid,
                   const std::optional<Key>& metadata,
                   const std::optional<BigIntWord>& generation) {
          // Two stars are needed: the first opens the optional, the second takes the text out of
          // the Key. Missing metadata must stay nullopt, since an empty text would look like
          // metadata that was supplied. The view points into the argument, which outlives this
          // call.
          return i.remove_from_index(
              *uuid,
              metadata ? std::optional<std::string_view>(**metadata)
                       : std::nullopt,
              generation);
        }>("removeFromIndex")
        .method<&Index::field_names_of>("extractFieldNames")
        .method<[](const Index& i, const Key& uuid, const Key& field) {
          // Read through a const index, so this lookup cannot call a member that modifies it.
          return i.entity_field_values(*uuid, *field);
        }>("getEntityFieldValues")
        // The id mapper, passed through.
        .method<[](Index& i, uint32_t n) { return i.int_to_uuid(n); }>(
            "intToUuid")
        .method<&Index::int_to_uuid_big>("intToUuidBig")
        .method<&Index::uuid_to_int_u32>("uuidToInt")
        .method<&Index::uuid_to_int>("uuidToIntBig")
        .method<ints_to_uuids>("intsToUuids")
        .method<&Index::ints_to_uuids_big>("intsToUuidsBig")
        .method<&Index::get_or_assign_int>("getOrAssignInt")
        .method<&Index::mapper_get_int_batch>("mapperGetIntBatch")
        .method<&Index::id_mapper_size, boundary::js_u32_saturating>(
            "entityIdMapperSize")
        .method<&Index::id_mapper_size>("entityIdMapperSizeBig")
        .method<&Index::mapper_batch_counters>("mapperBatchCounters")
        // Filters and value reads.
        .method<ids_for_filter>("getIdsForFilter")
        .method<&filter_ids_within>("filterIdsWithin")
        .method<[](Index& i) {
          // The cast makes the counter an ordinary JavaScript number, exact up to 2^53.
          return static_cast<double>(i.filter_ids_resolved());
        }>("filterIdsResolved")
        .method<[](const Index& i, const Key& field, const Key& value) {
          // Returns the matching UUIDs as a UuidTextList, which uuid_text_array then splits into a
          // JavaScript array.
          return get_ids(i, *field, *value);
        },
                uuid_text_array>("getIds")
        .method<[](const Index& i, const Key& field, const Key& value) {
          // Takes the same field and value as getIds but returns only a number, so no array of
          // UUIDs is built for a caller that wants the count.
          return get_ids_count(i, *field, *value);
        },
                js_number_from_u64>("getIdsCount")
        .method<&get_ids_for_multiple_fields, uuid_text_array>(
            "getIdsForMultipleFields")
        .method<[](const Index& i, const Key& field,
                   const std::optional<std::string>& min,
                   const std::optional<std::string>& max, bool include_min,
                   bool include_max) {
          // Either bound may be missing, and reaches the range read as an empty optional, distinct
          // from an empty string. The bounds are ordinary strings and not Key, so the
          // lone-surrogate check applies to the field name only. The two flags say separately
          // whether each end is included.
          return get_ids_for_range(i, *field, min, max, include_min,
                                   include_max);
        },
                uuid_text_array>("getIdsForRange")
        .method<[](const Index& i, const Key& fa, const Key& va,
                   const Key& fb, const Key& vb) {
          // The arguments are two field and value pairs in the order field, value, field, value.
          // All four are texts, so swapping two of them still compiles and just asks a different
          // question.
          return get_ids_intersection_count(i, *fa, *va, *fb, *vb);
        },
                js_number_from_u64>("getIdsIntersectionCount")
        .method<&get_entity_count_by_type>("getEntityCountByType")
        .method<&get_total_entity_count>("getTotalEntityCount")
        .method<[](const Index& i, std::string_view query) {
          // Wrapping the result in AsciiText selects its conversion by type, where other entries
          // name a converter as the second template argument.
          return boundary::AsciiText{text_query(i, query)};
        }>("getIdsForTextQuery")
        .method<&text_query_within>("getIdsForTextQueryWithin")
        // The shadow generation.
        .method<[](Index& i, Engine& e) {
          // Unwraps the handle as setLsmEngine does: the index receives the engine member, not the
          // JavaScript-facing object.
          return i.begin_shadow_generation(e.engine);
        }>("beginShadowGeneration")
        .method<&Index::swap_shadow_generation>("swapShadowGeneration")
        .method<&Index::abort_shadow_generation>("abortShadowGeneration")
        .method<&Index::has_shadow>("hasShadowGeneration")
        .method<&Index::shadow_failure>("shadowFailure")
        .method<&Index::shadow_stats_json>("shadowStats")
        .method<&Index::shadow_filter_fields>("shadowFilterFields")
        .method<&Index::shadow_log_barriers>("shadowLogBarriers")
        .method<&Index::save_shadow_field_index>("saveShadowFieldIndex")
        .method<&Index::save_shadow_field_registry>("saveShadowFieldRegistry")
        .method<[](Index& i, BigIntWord entity_int) {
          // The id comes in as a BigInt, and the index takes just the low member of the word.
          return i.shadow_remove_entity(entity_int.low);
        }>("applyShadowRemovalByInt")
        .method<&Index::apply_canonical_page_to_shadow>(
            "applyCanonicalPageToShadow")
        // The replayed tail.
        .method<&Index::capture_replayed_tail>("captureReplayedTailEnumeration")
        .method<&Index::fold_replayed_tail, js_number_from_u64>(
            "foldReplayedTail")
        .method<&Index::clear_replayed_tail_field>("clearReplayedTailField")
        // Probes and repairs.
        .method<[](Index& i) { return !i.probe_consistency().has_value(); }>(
            "probeConsistency")
        .method<&Index::probe_consistency_suspect_json>(
            "probeConsistencySuspect")
        .method<&Index::repair_entity_field_phantom>("repairEntityFieldPhantom")
        .method<&Index::backfill_reverse_records_chunk>(
            "backfillReverseRecordsChunk")
        .method<&Index::reverse_backfill_owed>("reverseBackfillOwed")
        .method<&Index::detect_cross_bucket_phantoms>(
            "detectCrossBucketPhantoms")
        .method<&Index::entities_missing_field>("entitiesMissingField")
        // Type statistics and the posted-verb tally.
        .method<&Index::top_noun_types>("getTopNounTypes")
        .method<[](Index&, uint32_t) { return "[]"; }>("getTopVerbTypes")
        .method<&Index::seed_posted_verb_tally>("seedPostedVerbTally")
        .method<&Index::adopt_posted_verb_tally>("adoptPostedVerbTally")
        .method<&Index::posted_verb_tally>("postedVerbCount")
        .method<&Index::posted_verb_tally_seeded>("postedVerbTallySeeded")};

}  // namespace
}  // namespace tavrin::metadata_index
