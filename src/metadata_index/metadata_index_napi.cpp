// JavaScript class NativeMetadataIndex: construction, the shared engine and
// id mapper, counters, statistics, unindexed fields, the field registry,
// entity writes and extraction, filters and value reads, and the id mapper
// passed through.
// Converts and delegates to MetadataIndex.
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
#include "metadata_index/metadata_index_napi.h"
#include "metadata_index/text_query.h"
#include "metadata_index/value_reads.h"


namespace tavrin::metadata_index {
namespace {

using boundary::Call;
using boundary::Expected;
using Index = MetadataIndex;

using binding::over_text;
using binding::plain;

napi_value construct(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  auto config = call.arg(0, boundary::nullable(boundary::read_string));
  auto space = call.arg(1, boundary::nullable(boundary::read_string));
  if (call.failed()) return call.throw_error();
  auto index = call.value(Index::create(config, space));
  if (!index) return call.throw_error();
  return call.attach(std::move(*index));
}

napi_value set_id_mapper(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  auto* mapper = call.recover<id_mapping::BinaryIdMapperClass>(0);
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->set_id_mapper(mapper->mapper()));
}

napi_value set_lsm_engine(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  auto* engine = call.recover<lsm::LsmEngineHandle>(0);
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->set_lsm_engine(engine->engine));
}

napi_value is_lsm_enabled(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index&) {
    return boundary::js_bool(e, true);
  });
}

napi_value id_space(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_string(e, index.id_space_text());
  });
}

napi_value current_generation(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_bigint_u64(e, index.current_generation());
  });
}

napi_value field_generation(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& field) {
    return call.finish(
        boundary::js_bigint_u64(call.env(), index.field_generation(field)));
  });
}

napi_value get_stats(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_string(e, index.stats_json());
  });
}

napi_value clear(napi_env env, napi_callback_info info) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->clear());
}

napi_value unindexed_fields(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_string(e, index.unindexed_fields_json());
  });
}

napi_value set_unindexed_fields(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& json) {
    return call.finish_status(index.set_unindexed_fields(json));
  });
}

napi_value unindexed_legacy_postings(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_string(e, index.unindexed_legacy_postings_json());
  });
}

// ---- Field statistics and registry

napi_value save_field_index(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& field) {
    return call.finish(boundary::js_optional_string(
        call.env(), index.save_field_index(field)));
  });
}

napi_value load_field_index(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string field = call.arg(0, boundary::read_well_formed_string);
  std::string json = call.arg(1, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->load_field_index(field, json));
}

napi_value save_field_registry(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_string(e, index.save_field_registry());
  });
}

napi_value load_field_registry(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& json) {
    return call.finish_status(index.load_field_registry(json));
  });
}

napi_value mark_field_multi_value(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& field) {
    index.mark_field_multi_value(field);
    return call.finish_undefined();
  });
}

napi_value get_filter_fields(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_string_array(e, index.filter_fields());
  });
}

napi_value get_filter_values(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& field) {
    return call.finish(boundary::js_string_array(call.env(), index.filter_values(field)));
  });
}

// ---- Entity writes and extraction

// (uuid, metadata or absent, commitGeneration or absent) -> summary JSON.
template <bool kRequireMetadata, class Op>
napi_value write_member(napi_env env, napi_callback_info info, Op op) {
  Call call(env, info, 3);
  Index* index = call.receiver<Index>();
  std::string uuid = call.arg(0, boundary::read_well_formed_string);
  std::optional<std::string> metadata;
  if constexpr (kRequireMetadata)
    metadata = call.arg(1, boundary::read_well_formed_string);
  else
    metadata = call.arg(1, boundary::nullable(boundary::read_well_formed_string));
  auto generation = call.arg(2, boundary::nullable(boundary::read_bigint_word));
  if (call.failed()) return call.throw_error();
  return call.finish(op(*index, uuid, metadata, generation),
                     [](napi_env e, std::string&& json) {
                       return boundary::js_string(e, json);
                     });
}

napi_value add_to_index(napi_env env, napi_callback_info info) {
  return write_member<true>(
      env, info, [](Index& index, const std::string& uuid,
                    const std::optional<std::string>& metadata,
                    const std::optional<BigIntWord>& generation) {
        return index.add_to_index(uuid, *metadata, generation);
      });
}

napi_value remove_from_index(napi_env env, napi_callback_info info) {
  return write_member<false>(
      env, info, [](Index& index, const std::string& uuid,
                    const std::optional<std::string>& metadata,
                    const std::optional<BigIntWord>& generation) {
        std::optional<std::string_view> view;
        if (metadata) view = *metadata;
        return index.remove_from_index(uuid, view, generation);
      });
}

napi_value extract_field_names(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& json) {
    return call.finish(index.field_names_of(json),
                       [](napi_env e, std::vector<std::string>&& names) {
                         return boundary::js_string_array(e, names);
                       });
  });
}

napi_value get_entity_field_values(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string uuid = call.arg(0, boundary::read_well_formed_string);
  std::string field = call.arg(1, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish(
      index->entity_field_values(uuid, field),
      [](napi_env e, std::optional<std::vector<std::string>>&& values) {
        return values ? boundary::js_string_array(e, *values) : boundary::js_null(e);
      });
}

// ---- The id mapper, passed through

napi_value int_to_uuid(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  uint32_t i = call.arg(0, boundary::read_u32);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_optional_string(env, index->int_to_uuid(i)));
}

napi_value int_to_uuid_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  BigIntWord i = call.arg(0, boundary::read_bigint_word);
  if (call.failed()) return call.throw_error();
  return call.finish(index->int_to_uuid_big(i), boundary::js_optional_string);
}

napi_value uuid_to_int(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& uuid) {
    return call.finish(index.uuid_to_int_u32(uuid), boundary::js_optional_u32);
  });
}

napi_value uuid_to_int_big(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& uuid) {
    return call.finish(index.uuid_to_int(uuid), boundary::js_optional_u64);
  });
}

napi_value ints_to_uuids(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  auto ints = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_u32);
  });
  if (call.failed()) return call.throw_error();
  const std::vector<uint64_t> wide(ints.begin(), ints.end());
  return call.finish(boundary::js_string_array(env, index->ints_to_uuids(wide)));
}

napi_value ints_to_uuids_big(napi_env env, napi_callback_info info) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  auto ints = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_bigint_word);
  });
  if (call.failed()) return call.throw_error();
  return call.finish(index->ints_to_uuids_big(ints),
                     [](napi_env e, std::vector<std::string>&& uuids) {
                       return boundary::js_string_array(e, uuids);
                     });
}

napi_value get_or_assign_int(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& uuid) {
    return call.finish(index.get_or_assign_int(uuid), boundary::js_bigint_u64);
  });
}

napi_value mapper_get_int_batch(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  auto uuids = call.arg(0, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_string);
  });
  bool mint = call.arg(1, boundary::read_bool);
  if (call.failed()) return call.throw_error();
  return call.finish(index->mapper_get_int_batch(uuids, mint),
                     boundary::get_int_batch_result_to_js);
}

napi_value entity_id_mapper_size(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    const uint64_t n = index.id_mapper_size();
    return boundary::js_u32(e, n > UINT32_MAX ? UINT32_MAX
                                              : static_cast<uint32_t>(n));
  });
}

napi_value entity_id_mapper_size_big(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_bigint_u64(e, index.id_mapper_size());
  });
}

napi_value mapper_batch_counters(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::batch_counters_to_js(e, index.mapper_batch_counters());
  });
}

// ---- Filters and value reads

boundary::Expected<napi_value> uuid_text_array(
    napi_env env, const durable::UuidTextList& uuids) {
  return boundary::js_fixed_width_string_array(env, uuids.chars(),
                                               durable::UuidTextList::kWidth);
}

// UUIDs formatted into a JavaScript array as they arrive.
struct UuidTexts final : durable::UuidSink {
  explicit UuidTexts(napi_env env)
      : array(env, durable::UuidTextList::kWidth) {}
  void append(std::span<const uint8_t, 16> bytes) override {
    durable::format_uuid_to(bytes, array.next());
  }
  void append_texts(std::string_view texts) override {
    array.append(texts.data(), texts.size() / durable::UuidTextList::kWidth);
  }
  void expect(size_t count) override { array.expect(count); }
  boundary::FixedWidthStringArray array;
};

napi_value get_ids_for_filter(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  std::string filter = call.arg(0, boundary::read_string);
  auto all_ids = call.arg(1, boundary::nullable(boundary::read_string));
  auto limit = call.arg(2, boundary::nullable(boundary::read_u32));
  auto offset = call.arg(3, boundary::nullable(boundary::read_u32));
  if (call.failed()) return call.throw_error();
  // The texts go straight into the JavaScript array as they are produced.
  UuidTexts texts(env);
  Status st = get_ids_for_filter(*index, filter, all_ids, limit, offset, texts);
  if (!st.is_ok()) return call.finish_status(st);
  return call.finish(texts.array.finish());
}

napi_value filter_ids_within(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string filter = call.arg(0, boundary::read_string);
  auto candidates = call.arg(1, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_string);
  });
  if (call.failed()) return call.throw_error();
  return call.finish(filter_ids_within(*index, filter, candidates),
                     [](napi_env e, std::vector<std::string>&& ids) {
                       return boundary::js_string_array(e, ids);
                     });
}

napi_value filter_ids_resolved(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_f64(e, static_cast<double>(index.filter_ids_resolved()));
  });
}

// (field, value JSON text) members.
template <class Op>
napi_value field_value_member(napi_env env, napi_callback_info info, Op op) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string field = call.arg(0, boundary::read_well_formed_string);
  std::string value = call.arg(1, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish(op(call.env(), *index, field, value));
}

napi_value get_ids(napi_env env, napi_callback_info info) {
  return field_value_member(env, info, [](napi_env e, Index& index,
                                          const std::string& f,
                                          const std::string& v) {
    return uuid_text_array(e, get_ids(index, f, v));
  });
}

napi_value get_ids_count(napi_env env, napi_callback_info info) {
  return field_value_member(env, info, [](napi_env e, Index& index,
                                          const std::string& f,
                                          const std::string& v) {
    return boundary::js_number_from_u64(e, get_ids_count(index, f, v));
  });
}

napi_value get_ids_for_multiple_fields(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& pairs) {
    return call.finish(get_ids_for_multiple_fields(index, pairs),
                       [](napi_env e, durable::UuidTextList&& ids) {
                         return uuid_text_array(e, ids);
                       });
  });
}

napi_value get_ids_for_range(napi_env env, napi_callback_info info) {
  Call call(env, info, 5);
  Index* index = call.receiver<Index>();
  std::string field = call.arg(0, boundary::read_well_formed_string);
  auto min = call.arg(1, boundary::nullable(boundary::read_string));
  auto max = call.arg(2, boundary::nullable(boundary::read_string));
  bool include_min = call.arg(3, boundary::read_bool);
  bool include_max = call.arg(4, boundary::read_bool);
  if (call.failed()) return call.throw_error();
  return call.finish(uuid_text_array(
      env, get_ids_for_range(*index, field, min, max, include_min,
                             include_max)));
}

napi_value get_ids_intersection_count(napi_env env, napi_callback_info info) {
  Call call(env, info, 4);
  Index* index = call.receiver<Index>();
  std::string fa = call.arg(0, boundary::read_well_formed_string);
  std::string va = call.arg(1, boundary::read_well_formed_string);
  std::string fb = call.arg(2, boundary::read_well_formed_string);
  std::string vb = call.arg(3, boundary::read_well_formed_string);
  if (call.failed()) return call.throw_error();
  return call.finish(boundary::js_number_from_u64(
      env, get_ids_intersection_count(*index, fa, va, fb, vb)));
}

napi_value get_entity_count_by_type(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& type) {
    return call.finish(
        boundary::js_u32(call.env(), get_entity_count_by_type(index, type)));
  });
}

napi_value get_total_entity_count(napi_env env, napi_callback_info info) {
  return plain(env, info, [](napi_env e, Index& index) {
    return boundary::js_u32(e, get_total_entity_count(index));
  });
}

napi_value get_ids_for_text_query(napi_env env, napi_callback_info info) {
  return over_text(env, info, [](Call& call, Index& index,
                                   const std::string& query) {
    return call.finish(boundary::js_string(call.env(), text_query(index, query)));
  });
}

napi_value get_ids_for_text_query_within(napi_env env,
                                         napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string query = call.arg(0, boundary::read_string);
  auto ids = call.arg(1, [](napi_env e, napi_value v) {
    return boundary::read_array(e, v, boundary::read_string);
  });
  if (call.failed()) return call.throw_error();
  return call.finish(text_query_within(*index, query, ids),
                     [](napi_env e, std::string&& json) {
                       return boundary::js_string(e, json);
                     });
}

const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Index>()
        .constructor<construct>()
        .method<binding::abort_shadow_generation>("abortShadowGeneration")
        .method<add_to_index>("addToIndex")
        .method<binding::adopt_posted_verb_tally>("adoptPostedVerbTally")
        .method<binding::apply_canonical_page_to_shadow>("applyCanonicalPageToShadow")
        .method<binding::apply_shadow_removal_by_int>("applyShadowRemovalByInt")
        .method<binding::backfill_reverse_records_chunk>("backfillReverseRecordsChunk")
        .method<binding::begin_shadow_generation>("beginShadowGeneration")
        .method<binding::capture_replayed_tail_enumeration>("captureReplayedTailEnumeration")
        .method<clear>("clear")
        .method<binding::clear_replayed_tail_field>("clearReplayedTailField")
        .method<current_generation>("currentGeneration")
        .method<binding::detect_cross_bucket_phantoms>("detectCrossBucketPhantoms")
        .method<binding::entities_missing_field>("entitiesMissingField")
        .method<entity_id_mapper_size>("entityIdMapperSize")
        .method<entity_id_mapper_size_big>("entityIdMapperSizeBig")
        .method<extract_field_names>("extractFieldNames")
        .method<field_generation>("fieldGeneration")
        .method<filter_ids_resolved>("filterIdsResolved")
        .method<filter_ids_within>("filterIdsWithin")
        .method<binding::fold_replayed_tail>("foldReplayedTail")
        .method<get_entity_count_by_type>("getEntityCountByType")
        .method<get_entity_field_values>("getEntityFieldValues")
        .method<get_filter_fields>("getFilterFields")
        .method<get_filter_values>("getFilterValues")
        .method<get_ids>("getIds")
        .method<get_ids_count>("getIdsCount")
        .method<get_ids_for_filter>("getIdsForFilter")
        .method<get_ids_for_multiple_fields>("getIdsForMultipleFields")
        .method<get_ids_for_range>("getIdsForRange")
        .method<get_ids_for_text_query>("getIdsForTextQuery")
        .method<get_ids_for_text_query_within>("getIdsForTextQueryWithin")
        .method<get_ids_intersection_count>("getIdsIntersectionCount")
        .method<get_or_assign_int>("getOrAssignInt")
        .method<get_stats>("getStats")
        .method<binding::get_top_noun_types>("getTopNounTypes")
        .method<binding::get_top_verb_types>("getTopVerbTypes")
        .method<get_total_entity_count>("getTotalEntityCount")
        .method<binding::has_shadow_generation>("hasShadowGeneration")
        .method<id_space>("idSpace")
        .method<int_to_uuid>("intToUuid")
        .method<int_to_uuid_big>("intToUuidBig")
        .method<ints_to_uuids>("intsToUuids")
        .method<ints_to_uuids_big>("intsToUuidsBig")
        .method<is_lsm_enabled>("isLsmEnabled")
        .method<load_field_index>("loadFieldIndex")
        .method<load_field_registry>("loadFieldRegistry")
        .method<mapper_batch_counters>("mapperBatchCounters")
        .method<mapper_get_int_batch>("mapperGetIntBatch")
        .method<mark_field_multi_value>("markFieldMultiValue")
        .method<binding::posted_verb_count>("postedVerbCount")
        .method<binding::posted_verb_tally_seeded>("postedVerbTallySeeded")
        .method<binding::probe_consistency>("probeConsistency")
        .method<binding::probe_consistency_suspect>("probeConsistencySuspect")
        .method<remove_from_index>("removeFromIndex")
        .method<binding::repair_entity_field_phantom>("repairEntityFieldPhantom")
        .method<binding::reverse_backfill_owed>("reverseBackfillOwed")
        .method<save_field_index>("saveFieldIndex")
        .method<save_field_registry>("saveFieldRegistry")
        .method<binding::save_shadow_field_index>("saveShadowFieldIndex")
        .method<binding::save_shadow_field_registry>("saveShadowFieldRegistry")
        .method<binding::seed_posted_verb_tally>("seedPostedVerbTally")
        .method<set_id_mapper>("setIdMapper")
        .method<set_lsm_engine>("setLsmEngine")
        .method<set_unindexed_fields>("setUnindexedFields")
        .method<binding::shadow_failure>("shadowFailure")
        .method<binding::shadow_filter_fields>("shadowFilterFields")
        .method<binding::shadow_log_barriers>("shadowLogBarriers")
        .method<binding::shadow_stats>("shadowStats")
        .method<binding::swap_shadow_generation>("swapShadowGeneration")
        .method<unindexed_fields>("unindexedFields")
        .method<unindexed_legacy_postings>("unindexedLegacyPostings")
        .method<uuid_to_int>("uuidToInt")
        .method<uuid_to_int_big>("uuidToIntBig")};

}  // namespace
}  // namespace tavrin::metadata_index
