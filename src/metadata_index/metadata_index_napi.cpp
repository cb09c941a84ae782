// JavaScript class NativeMetadataIndex: construction, the shared engine and
// id mapper, counters, statistics, unindexed fields and the field registry.
// Converts and delegates to MetadataIndex.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/registry_napi.h"
#include "id_mapping/mapper/binary_id_mapper_napi.h"
#include "metadata_index/metadata_index.h"

TAVRIN_DECLARE_CLASS(tavrin::metadata_index::MetadataIndex,
                     "NativeMetadataIndex", "NativeMetadataIndex");

namespace tavrin::metadata_index {
namespace {

using boundary::Call;
using boundary::Expected;
using Index = MetadataIndex;

Expected<napi_value> js_string_array(napi_env env,
                                     const std::vector<std::string>& texts) {
  return boundary::js_array(env, texts.size(), [&](size_t i) {
    return boundary::js_string(env, texts[i]);
  });
}

// A member without arguments: `op(index)` gives its JavaScript value.
template <class Op>
napi_value plain_member(napi_env env, napi_callback_info info, Op op) {
  Call call(env, info, 0);
  Index* index = call.receiver<Index>();
  if (call.failed()) return call.throw_error();
  return call.finish(op(env, *index));
}

// A member over one string argument.
template <class Op>
napi_value text_member(napi_env env, napi_callback_info info, Op op) {
  Call call(env, info, 1);
  Index* index = call.receiver<Index>();
  std::string text = call.arg(0, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return op(call, *index, text);
}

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

napi_value is_lsm_enabled(napi_env env, napi_callback_info info) {
  return plain_member(env, info, [](napi_env e, Index&) {
    return boundary::js_bool(e, true);
  });
}

napi_value id_space(napi_env env, napi_callback_info info) {
  return plain_member(env, info, [](napi_env e, Index& index) {
    return boundary::js_string(e, index.id_space_text());
  });
}

napi_value current_generation(napi_env env, napi_callback_info info) {
  return plain_member(env, info, [](napi_env e, Index& index) {
    return boundary::js_bigint_u64(e, index.current_generation());
  });
}

napi_value field_generation(napi_env env, napi_callback_info info) {
  return text_member(env, info, [](Call& call, Index& index,
                                   const std::string& field) {
    return call.finish(
        boundary::js_bigint_u64(call.env(), index.field_generation(field)));
  });
}

napi_value get_stats(napi_env env, napi_callback_info info) {
  return plain_member(env, info, [](napi_env e, Index& index) {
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
  return plain_member(env, info, [](napi_env e, Index& index) {
    return boundary::js_string(e, index.unindexed_fields_json());
  });
}

napi_value set_unindexed_fields(napi_env env, napi_callback_info info) {
  return text_member(env, info, [](Call& call, Index& index,
                                   const std::string& json) {
    return call.finish_status(index.set_unindexed_fields(json));
  });
}

napi_value unindexed_legacy_postings(napi_env env, napi_callback_info info) {
  return plain_member(env, info, [](napi_env e, Index& index) {
    return boundary::js_string(e, index.unindexed_legacy_postings_json());
  });
}

// ---- Field statistics and registry

napi_value save_field_index(napi_env env, napi_callback_info info) {
  return text_member(env, info, [](Call& call, Index& index,
                                   const std::string& field) {
    return call.finish(boundary::js_optional_string(
        call.env(), index.save_field_index(field)));
  });
}

napi_value load_field_index(napi_env env, napi_callback_info info) {
  Call call(env, info, 2);
  Index* index = call.receiver<Index>();
  std::string field = call.arg(0, boundary::read_string);
  std::string json = call.arg(1, boundary::read_string);
  if (call.failed()) return call.throw_error();
  return call.finish_status(index->load_field_index(field, json));
}

napi_value save_field_registry(napi_env env, napi_callback_info info) {
  return plain_member(env, info, [](napi_env e, Index& index) {
    return boundary::js_string(e, index.save_field_registry());
  });
}

napi_value load_field_registry(napi_env env, napi_callback_info info) {
  return text_member(env, info, [](Call& call, Index& index,
                                   const std::string& json) {
    return call.finish_status(index.load_field_registry(json));
  });
}

napi_value mark_field_multi_value(napi_env env, napi_callback_info info) {
  return text_member(env, info, [](Call& call, Index& index,
                                   const std::string& field) {
    index.mark_field_multi_value(field);
    return call.finish_undefined();
  });
}

napi_value get_filter_fields(napi_env env, napi_callback_info info) {
  return plain_member(env, info, [](napi_env e, Index& index) {
    return js_string_array(e, index.filter_fields());
  });
}

napi_value get_filter_values(napi_env env, napi_callback_info info) {
  return text_member(env, info, [](Call& call, Index& index,
                                   const std::string& field) {
    return call.finish(js_string_array(call.env(), index.filter_values(field)));
  });
}

const boundary::ClassRegistration kClass{
    boundary::ClassSpec::of<Index>()
        .constructor<construct>()
        .method<clear>("clear")
        .method<current_generation>("currentGeneration")
        .method<field_generation>("fieldGeneration")
        .method<get_filter_fields>("getFilterFields")
        .method<get_filter_values>("getFilterValues")
        .method<get_stats>("getStats")
        .method<id_space>("idSpace")
        .method<is_lsm_enabled>("isLsmEnabled")
        .method<load_field_index>("loadFieldIndex")
        .method<load_field_registry>("loadFieldRegistry")
        .method<mark_field_multi_value>("markFieldMultiValue")
        .method<save_field_index>("saveFieldIndex")
        .method<save_field_registry>("saveFieldRegistry")
        .method<set_id_mapper>("setIdMapper")
        .method<set_unindexed_fields>("setUnindexedFields")
        .method<unindexed_fields>("unindexedFields")
        .method<unindexed_legacy_postings>("unindexedLegacyPostings")};

}  // namespace
}  // namespace tavrin::metadata_index
